/*
 * Works directly on the connection's transmit and receive buffers. Request data is written just
 * after the header, and any text taken from an answer is bounded by the received header's DLEN.
 * Error text comes either from the device's own bytes or from message 37 of the catalogue.
 */
#include "link/transfer_common.h"

#include <cstdio>
#include <cstring>

#include "link/connection.h"
#include "link/messages.h"
#include "link/packet.h"

std::int32_t RefuseStart(const TKVL5140Connection &connection, std::uint32_t fileType, const char *busyText,
                         const char *fileTypeText, std::string &err) {
  if (!connection.IsIdle()) {
    // Busy is checked first, so a busy link reports busy even when the file type is bad as well.
    err = busyText;
    return kStartBusy;
  }
  if (fileType >= FileCount()) {
    err = fileTypeText;
    return kStartBadFileType;
  }
  if (connection.Buffer == nullptr) {
    err = kNoBufferText;
    return kStartNoBuffer;
  }
  return 0;
}

void BuildFileRequest(TKVL5140Connection &connection, std::uint8_t cmd, std::uint32_t fileType) {
  const char *name = FileNames[fileType];
  // For example, "dev_info" gives 9, which goes into both DLEN and TxCount.
  const auto length = static_cast<std::uint32_t>(std::strlen(name)) + 1; // the NUL goes too
  std::memcpy(connection.TxBuffer.get() + kPacketHeaderSize, name, length);
  connection.TxPacket->CMD = cmd;
  connection.TxPacket->DLEN = length;
  connection.TxCount = length;
}

std::uint32_t NextBlock(std::uint32_t block) {
  const std::uint32_t next = block + 1; // wraps from the largest value to 0
  // For example, 0xFFFFFFFF gives 1; 0 stays the block number that acknowledges a write request.
  return next == 0 ? 1 : next;
}

std::string DeviceErrorText(const std::uint8_t *data, std::uint32_t length) {
  const void *nul = std::memchr(data, '\0', length);
  // end is the NUL's offset, so the NUL and everything after it are dropped.
  const std::size_t end = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(nul) - data) : length;
  return std::string(reinterpret_cast<const char *>(data), end);
}

std::string ConfirmCodeText(std::uint8_t code) {
  const char *format = MSG(37);
  // A null buffer only measures the result; a result of 0 or less returns the format itself,
  // unformatted.
  const int length = std::snprintf(nullptr, 0, format, code);
  if (length <= 0)
    return format;
  std::string text(static_cast<std::size_t>(length), '\0');
  // The size plus one covers the terminator that snprintf writes into the string's own closing
  // slot.
  std::snprintf(text.data(), text.size() + 1, format, code);
  return text;
}

std::string RejectedAnswerText(const TKVL5140Connection &connection) {
  const TPacketHeader &header = connection.RxHeader;
  if (header.ANS == ERROR)
    return DeviceErrorText(connection.RxBuffer.get(), header.DLEN);
  return ConfirmCodeText(header.ANS);
}
