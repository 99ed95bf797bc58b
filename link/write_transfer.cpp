// The write transfer: a write request names the device file, the device
// acknowledges it with block 0, then the buffer goes out in DATA blocks in
// lock-step, and an acknowledged DATA block without file bytes closes the file.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/connection.h"
#include "link/messages.h"
#include "link/transfer_common.h"

namespace {

// The device needs a moment to open the file before it acknowledges the request.
constexpr int kWriteRequestPauseMs = 200;
// Answers to the write request that are neither ACK nor ERROR and are passed over.
constexpr std::int32_t kMaxPassedOverAnswers = 10;
// Bytes of a sent DATA request around its file bytes: header, block number, CRC.
constexpr std::uint32_t kDataRequestOverhead = kPacketHeaderSize + kBlockNumberSize + kPacketCrcSize;
// The wire DLEN of a sent DATA request without file bytes: block number and CRC.
constexpr std::uint32_t kEmptyDataWireLength = kBlockNumberSize + kPacketCrcSize;

} // namespace

std::int32_t TKVL5140Connection::StartWriteRequest(std::uint32_t fileType, std::string &err) {
  err.clear();
  TConnectionLock lock(*this);
  if (const std::int32_t refusal = RefuseStart(*this, fileType, MSG(40), MSG(41), err))
    return refusal;
  if (Buffer->GetSize() == 0)
    return 0;

  Buffer->SetPosition(0);
  Done = false;
  ErrorFlag = false;
  WaitCount = 1;
  RxState = &TKVL5140Connection::rx_stt_WRQ;
  BuildFileRequest(*this, WRQ, fileType);
  // Without a valid answer there is nothing to evaluate: RxHeader and RxBuffer
  // hold an older answer. The link stays waiting and the worker's steps send
  // the request again.
  if (Transact(kWriteRequestPauseMs) == 0)
    rx_stt_WRQ();
  return static_cast<std::int32_t>(Buffer->GetSize());
}

void TKVL5140Connection::rx_stt_WRQ() {
  if (LogFile)
    std::fprintf(LogFile, "%s: ANS(0x%02X)\n", "rx_stt_WRQ", RxHeader.ANS);
  switch (RxHeader.ANS) {
  case ACK:
    if (RxHeader.DLEN != kBlockNumberSize) {
      SetError(MSG(35));
    } else if (LoadLe32(RxBuffer.get()) != 0) {
      SetError(MSG(36));
    } else {
      RxState = &TKVL5140Connection::rx_stt_Write;
      TxState = &TKVL5140Connection::tx_stt_Write;
      Block = 1;
    }
    break;
  case ERROR:
    SetError(DeviceErrorText(RxBuffer.get(), RxHeader.DLEN).c_str());
    break;
  default:
    if (WaitCount++ <= kMaxPassedOverAnswers)
      return;
    SetError(ConfirmCodeText(RxHeader.ANS).c_str());
    break;
  }
}

void TKVL5140Connection::tx_stt_Write() {
  std::uint8_t *data = TxData();
  StoreLe32(data, Block);
  const std::int32_t n = Buffer->Peek(data + kBlockNumberSize, static_cast<std::int32_t>(kFileBytesPerBlock));
  const auto length = static_cast<std::uint32_t>(n) + kBlockNumberSize;
  TxPacket->DLEN = length;
  TxCount = length;
  TxPacket->CMD = DATA;
  if (LogFile)
    std::fprintf(LogFile, "%s: CMD(0x%02X) BLK(%d)\tDLEN(%d) \n", "tx_stt_Write", DATA, static_cast<int>(Block),
                 static_cast<int>(length));
}

void TKVL5140Connection::rx_stt_Write() {
  const std::uint8_t *answer = RxBuffer.get();
  if (LogFile)
    std::fprintf(LogFile, "%s: ANS(0x%02X) BLK(%d)\n", "rx_stt_Write", RxHeader.ANS,
                 static_cast<int>(LoadLe32(answer)));
  switch (RxHeader.ANS) {
  case ACK: {
    if (RxHeader.DLEN != kBlockNumberSize) {
      SetError(MSG(35));
      return;
    }
    // The request just acknowledged, as the send completed it.
    const std::uint32_t sentFileBytes = TxCount - kDataRequestOverhead;
    if (LoadLe32(answer) == Block) {
      Block = NextBlock(Block);
      Buffer->SetPosition(static_cast<std::int32_t>(Buffer->GetPosition() + kFileBytesPerBlock));
      if (DumpFile)
        std::fwrite(TxData() + kBlockNumberSize, 1, sentFileBytes, DumpFile);
    }
    if (TxPacket->DLEN == kEmptyDataWireLength) {
      if (Buffer->GetPosition() == Buffer->GetSize()) {
        SetIdle();
        Done = true;
      } else {
        SetError(std::strerror(errno));
      }
    }
    break;
  }
  default: // ERROR or an answer the step does not take
    SetError(RejectedAnswerText(*this).c_str());
    break;
  }
}
