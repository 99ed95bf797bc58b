#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "link/connection.h"
#include "link/errors.h"
#include "link/messages.h"
#include "platform/time_seam.h"

namespace {

// Write time-out, header time-out, the base of the data time-out, and the
// pause between two passes of the drain.
constexpr ULONG kLinkTimeoutMs = 1000;
constexpr std::uint32_t kDrainPauseMs = 1000;
// Bytes per millisecond that the data time-out allows for: far below what
// even 1.5 Mbaud carries (150 bytes per ms), so only a real stall fires it.
constexpr std::uint32_t kBytesPerMs = 75;
// The largest answer DLEN: the receive buffer holds data and CRC.
constexpr std::uint32_t kMaxAnswerLength = kPacketBufferSize;
// The data time-out of the largest valid answer, 1436 ms. A device's 32-bit
// DLEN must not stall the link for hours: neither the data time-out nor the
// wait before an oversize answer is purged goes beyond it, so no answer leaves
// the driver with a longer read time-out for the reads that follow (the
// console's one-byte reads after "REST" included).
constexpr ULONG kMaxDataTimeoutMs = kMaxAnswerLength / kBytesPerMs + kLinkTimeoutMs;
constexpr ULONG kPurgeBoth = FT_PURGE_RX | FT_PURGE_TX;
// Passes of the drain after a bad answer. A pass that finds bytes purges them
// and pauses; an answer still in flight is through after two pauses (the
// largest valid one lasts 1436 ms at the slowest rate the data time-out
// allows), and the third pass finds the line quiet. A device that still talks
// then never falls quiet: the exchange gives its bad result rather than hold
// the link's lock for ever, and the next send purges what came meanwhile.
constexpr int kMaxDrainPasses = 3;

// Bad results of ReceivePacket, in the order of its checks.
enum ReceiveResult : int {
  kShortHeader = -1,
  kBadMagic1 = -2,
  kBadReserved = -3,
  kBadMagic2 = -4,
  kOtherCommand = -5,
  kOversize = -6,
  kShortData = -7,
  kNoRoomForCrc = -8,
  kBadCrc = -9,
};

int HeaderCheck(const TPacketHeader &answer, std::uint32_t bytesRead, std::uint8_t requestCmd) {
  if (bytesRead < kPacketHeaderSize)
    return kShortHeader;
  if (answer.Magic1 != kPacketMagic1)
    return kBadMagic1;
  if (answer.Reserved != 0)
    return kBadReserved;
  if (answer.Magic2 != kPacketMagic2)
    return kBadMagic2;
  if (answer.CMD != requestCmd)
    return kOtherCommand;
  return 0;
}

ULONG DataTimeoutMs(std::uint32_t length) {
  return std::min(length, kMaxAnswerLength) / kBytesPerMs + kLinkTimeoutMs;
}

// Empties the driver's queues after a bad or missing answer, pass by pass,
// until both report nothing or the passes are used up; a quiet line returns
// at once.
void Drain(FT_HANDLE handle) {
  for (int pass = 0; pass < kMaxDrainPasses; ++pass) {
    DWORD rxQueue = 0, txQueue = 0, eventStatus = 0;
    if (const FT_STATUS status = FT_GetStatus(handle, &rxQueue, &txQueue, &eventStatus); status != FT_OK)
      throw TKVL5140ConnError(MSG(34), static_cast<int>(status));
    if (rxQueue == 0 && txQueue == 0)
      return;
    if (const FT_STATUS status = FT_Purge(handle, kPurgeBoth); status != FT_OK)
      throw TKVL5140ConnError(MSG(34), static_cast<int>(status));
    kvl::timing::Sleep(kDrainPauseMs);
  }
}

} // namespace

// A freshly built request has TxCount equal to its data length; completing it
// makes TxCount the whole packet, header and DLEN. A request that is sent again
// without being built again is recognised by the latter and goes out exactly as
// it first did: it is not completed a second time, which would grow it by a
// CRC of zeros and send bytes beyond the packet.
void TKVL5140Connection::SendPacket() {
  const bool completed = TxCount == TxPacket->DLEN + kPacketHeaderSize;
  if (!completed) {
    const std::uint32_t dataLength = TxPacket->DLEN;
    if (dataLength > kMaxRequestData)
      throw std::length_error("request larger than the transmit buffer");
    TxPacket->Magic1 = kPacketMagic1;
    TxPacket->ANS = 0;
    TxPacket->Reserved = 0;
    TxPacket->Magic2 = kPacketMagic2;
    TxCount = kPacketHeaderSize + dataLength;
    if (dataLength != 0) {
      StoreLe32(TxData() + dataLength, Crc32Update(kCrcStart, TxData(), dataLength));
      TxPacket->DLEN += kPacketCrcSize;
      TxCount += kPacketCrcSize;
    }
  }
  FT_Purge(Handle, kPurgeBoth);
  FT_SetTimeouts(Handle, kLinkTimeoutMs, kLinkTimeoutMs);
  DWORD written = 0;
  if (const FT_STATUS status = FT_Write(Handle, TxBuffer.get(), TxCount, &written); status != FT_OK)
    throw TKVL5140ConnError(MSG(31), static_cast<int>(status));
  if (written != TxCount)
    throw TKVL5140ConnError(MSG(32));
}

int TKVL5140Connection::ReceivePacket() {
  FT_SetTimeouts(Handle, kLinkTimeoutMs, kLinkTimeoutMs);
  DWORD count = 0;
  if (const FT_STATUS status = FT_Read(Handle, &RxHeader, kPacketHeaderSize, &count); status != FT_OK)
    throw TKVL5140ConnError(MSG(33), static_cast<int>(status));
  if (const int bad = HeaderCheck(RxHeader, count, TxPacket->CMD); bad != 0)
    return bad;
  const std::uint32_t length = RxHeader.DLEN;
  if (length == 0)
    return 0;
  FT_SetTimeouts(Handle, DataTimeoutMs(length), kLinkTimeoutMs);
  if (length > kMaxAnswerLength) {
    // Let the announced bytes arrive, then throw them away.
    kvl::timing::Sleep(std::min<std::uint32_t>(length / kBytesPerMs, kMaxDataTimeoutMs));
    FT_Purge(Handle, kPurgeBoth);
    return kOversize;
  }
  if (const FT_STATUS status = FT_Read(Handle, RxBuffer.get(), length, &count); status != FT_OK)
    throw TKVL5140ConnError(MSG(33), static_cast<int>(status));
  if (count < length)
    return kShortData;
  if (length <= kPacketCrcSize)
    return kNoRoomForCrc;
  if (Crc32Update(kCrcStart, RxBuffer.get(), length) != 0)
    return kBadCrc;
  RxHeader.DLEN -= kPacketCrcSize;
  return 0;
}

int TKVL5140Connection::Transact(int delayMs) {
  if (LogFile) {
    std::fprintf(LogFile, "CMD Code=%d Len=%d\n", TxPacket->CMD, static_cast<int>(TxPacket->DLEN));
    std::fflush(LogFile);
  }
  SendPacket();
  if (delayMs > 0)
    kvl::timing::Sleep(static_cast<std::uint32_t>(delayMs));
  const int result = ReceivePacket();
  if (result == 0)
    return 0;
  Drain(Handle);
  return result;
}
