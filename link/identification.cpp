// The identification requests (IDENT and "GINF"), the "REST" command that
// switches the device to its text console, and the getters that turn the two
// identification blocks into the texts the window shows.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "link/connection.h"
#include "link/errors.h"
#include "link/messages.h"
#include "platform/time_seam.h"

namespace {

constexpr int kRequestAttempts = 3;
// Between two attempts of an identification request the device gets a short rest.
constexpr std::uint32_t kIdentRetryPauseMs = 100;
// After "REST" the device may be busy starting its console; it gets longer.
constexpr std::uint32_t kRestRetryPauseMs = 1000;
constexpr std::string_view kGinfCommand = "GINF";
constexpr std::string_view kRestCommand = "REST";
// ModelName holds at most this many characters and no NUL when it is full.
constexpr std::size_t kModelNameLength = sizeof(TDevInfoBlock::ModelName);

// Exchanges the request cmd with data up to three times, pausing pauseMs
// between attempts; true once a valid answer came. Each attempt builds the
// request anew, since the send completes it in place.
bool ExchangeWithRetries(TKVL5140Connection &c, std::uint8_t cmd, std::string_view data, std::uint32_t pauseMs) {
  for (int attempt = 1;; ++attempt) {
    if (!data.empty())
      std::memcpy(c.TxBuffer.get() + kPacketHeaderSize, data.data(), data.size());
    c.TxPacket->CMD = cmd;
    c.TxPacket->DLEN = static_cast<std::uint32_t>(data.size());
    c.TxCount = static_cast<std::uint32_t>(data.size());
    if (c.Transact(0) == 0)
      return true;
    if (attempt == kRequestAttempts)
      return false;
    kvl::timing::Sleep(pauseMs);
  }
}

} // namespace

void TKVL5140Connection::ReadDevInfo() {
  TConnectionLock lock(*this);
  DevInfoValid = false;
  if (!ExchangeWithRetries(*this, IDENT, {}, kIdentRetryPauseMs) || RxHeader.DLEN != kDevInfoSize)
    throw TKVL5140ConnError(MSG(44));
  std::memcpy(&DevInfo, RxBuffer.get(), kDevInfoSize);
  DevInfoValid = true;
}

void TKVL5140Connection::ReadGinf() {
  TConnectionLock lock(*this);
  GinfValid = false;
  if (!ExchangeWithRetries(*this, TEXTCMD, kGinfCommand, kIdentRetryPauseMs) || RxHeader.DLEN != kGinfSize)
    throw TKVL5140ConnError(MSG(44));
  std::memcpy(&Ginf, RxBuffer.get(), kGinfSize);
  GinfValid = true;
}

void TKVL5140Connection::SendRest() {
  TConnectionLock lock(*this);
  // Whether the device listens shows in its console; no answer is no error here.
  ExchangeWithRetries(*this, TEXTCMD, kRestCommand, kRestRetryPauseMs);
}

const char *TKVL5140Connection::FirmwareVersionText() {
  if (GinfValid)
    std::snprintf(TextBuf, sizeof TextBuf, "%d.%d.%d", Ginf.FirmwareVersion[0], Ginf.FirmwareVersion[1],
                  Ginf.FirmwareVersion[2]);
  else if (DevInfoValid)
    std::snprintf(TextBuf, sizeof TextBuf, "%d.%d", DevInfo.FirmwareVersion[1], DevInfo.FirmwareVersion[0]);
  else
    std::snprintf(TextBuf, sizeof TextBuf, "?.?.?");
  return TextBuf;
}

const char *TKVL5140Connection::CollectorVersionText() {
  if (GinfValid)
    std::snprintf(TextBuf, sizeof TextBuf, "%d.%d", Ginf.CollectorVersion[0], Ginf.CollectorVersion[1]);
  else if (DevInfoValid)
    std::snprintf(TextBuf, sizeof TextBuf, "%d.%d", DevInfo.CollectorVersion[1], DevInfo.CollectorVersion[0]);
  else
    std::snprintf(TextBuf, sizeof TextBuf, "?.?");
  return TextBuf;
}

const char *TKVL5140Connection::SerialText() {
  if (GinfValid)
    std::snprintf(TextBuf, sizeof TextBuf, "%d", Ginf.SerialNumber);
  else if (DevInfoValid)
    std::snprintf(TextBuf, sizeof TextBuf, "%d", static_cast<int>(DevInfo.SerialNumber));
  else
    std::snprintf(TextBuf, sizeof TextBuf, "????");
  return TextBuf;
}

const char *TKVL5140Connection::ModelText() {
  std::size_t length = 0;
  if (DevInfoValid) {
    const char *name = DevInfo.ModelName;
    length = static_cast<std::size_t>(std::find(name, name + kModelNameLength, '\0') - name);
    std::memcpy(TextBuf, DevInfo.ModelName, length);
  }
  TextBuf[length] = '\0';
  return TextBuf;
}

int TKVL5140Connection::FirmwareMajor() {
  if (GinfValid)
    return Ginf.FirmwareVersion[0];
  if (DevInfoValid)
    return DevInfo.FirmwareVersion[1];
  return -1;
}
