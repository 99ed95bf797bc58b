// The read-back transfer: a read request names the device file, the device
// answers with DATA block 1, and each ACK of the last block accepted makes it
// send the next, until a DATA block without file bytes ends the file. Every
// block's file bytes go to the buffer's Write, which compares them with it.
#include <cstdio>
#include <cstring>

#include "link/connection.h"
#include "link/errors.h"
#include "link/messages.h"
#include "link/transfer_common.h"

namespace {

// The read request has no waiting state of its own, so its start retries a
// missing answer a few times and then stores that none came.
constexpr int kReadRequestAttempts = 3;
constexpr const char *kNoReadAnswerText = "No answer to the read request";

} // namespace

std::int32_t TKVL5140Connection::StartReadRequest(std::uint32_t fileType, std::string &err) {
  err.clear();
  TConnectionLock lock(*this);
  if (const std::int32_t refusal = RefuseStart(*this, fileType, MSG(42), MSG(43), err))
    return refusal;

  Buffer->SetPosition(0);
  Done = false;
  ErrorFlag = false;
  // Without a valid answer RxHeader and RxBuffer hold an older one, which is
  // never evaluated; the request is built anew for every attempt.
  for (int attempt = 1;; ++attempt) {
    BuildFileRequest(*this, RRQ, fileType);
    if (Transact(0) == 0) {
      rx_stt_RRQ();
      break;
    }
    if (attempt == kReadRequestAttempts) {
      SetError(kNoReadAnswerText);
      break;
    }
  }
  return 0;
}

void TKVL5140Connection::rx_stt_RRQ() {
  const std::uint8_t *answer = RxBuffer.get();
  if (LogFile)
    std::fprintf(LogFile, "%s: ANS(0x%02X) DLEN(%08d)\n", "rx_stt_RRQ", RxHeader.ANS,
                 static_cast<int>(RxHeader.DLEN));
  switch (RxHeader.ANS) {
  case DATA:
    if (RxHeader.DLEN < kBlockNumberSize) {
      SetError(MSG(35));
    } else if (LoadLe32(answer) != 1) {
      SetError(MSG(38));
    } else {
      RxState = &TKVL5140Connection::rx_stt_Read;
      TxState = &TKVL5140Connection::tx_state_Read;
      Block = 1;
      // A TBufferError of the comparison leaves the start for its caller.
      const auto count = static_cast<std::int32_t>(RxHeader.DLEN - kBlockNumberSize);
      if (Buffer->Write(answer + kBlockNumberSize, count) != count)
        SetError(MSG(39));
    }
    break;
  default: // ERROR or an answer the step does not take
    SetError(RejectedAnswerText(*this).c_str());
    break;
  }
}

void TKVL5140Connection::tx_state_Read() {
  if (LogFile)
    std::fprintf(LogFile, "%s: CMD(0x%02X) DLEN(%08d) BLOCK(%08d)\n", "tx_state_Read", ACK,
                 static_cast<int>(kBlockNumberSize), static_cast<int>(Block));
  TxPacket->CMD = ACK;
  TxPacket->DLEN = kBlockNumberSize;
  TxCount = kBlockNumberSize;
  StoreLe32(TxData(), Block);
  std::memset(RxBuffer.get(), 0, kPacketBufferSize);
}

void TKVL5140Connection::rx_stt_Read() {
  const std::uint8_t *answer = RxBuffer.get();
  if (LogFile)
    std::fprintf(LogFile, "%s: ANS(0x%02X) DLEN(%08d) BLOCK(%04d)\n", "rx_stt_Read", RxHeader.ANS,
                 static_cast<int>(RxHeader.DLEN), static_cast<int>(LoadLe32(answer)));
  switch (RxHeader.ANS) {
  case DATA: {
    if (RxHeader.DLEN < kBlockNumberSize) {
      SetError(MSG(35));
      return;
    }
    // A repeated or skipped block is passed over; the next step acknowledges
    // the last block accepted again.
    if (LoadLe32(answer) != NextBlock(Block))
      return;
    const std::uint8_t *fileBytes = answer + kBlockNumberSize;
    const auto count = static_cast<std::int32_t>(RxHeader.DLEN - kBlockNumberSize);
    if (count == 0) {
      // A device file shorter than the buffer must not pass as verified.
      if (Buffer->GetPosition() < Buffer->GetSize()) {
        SetError(MSG(21));
        return;
      }
      SetIdle();
      Done = true;
      return;
    }
    std::int32_t compared = 0;
    try {
      compared = Buffer->Write(fileBytes, count);
    } catch (const TBufferError &error) {
      if (LogFile)
        DumpMemoryBlock(LogFile, fileBytes, count);
      SetError(error.c_str());
      return;
    }
    if (compared != count) {
      SetError(MSG(39));
      return;
    }
    Block = NextBlock(Block);
    break;
  }
  default: // ERROR or an answer the step does not take
    SetError(RejectedAnswerText(*this).c_str());
    break;
  }
}
