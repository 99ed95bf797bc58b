// A driver backend for tests: it records every call with its arguments,
// plays answers from a script, and fails any chosen call with any status.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/driver_backend.h"

namespace kvl::test {

// The handle that the scripted backend gives out.
inline FT_HANDLE const kScriptedHandle = reinterpret_cast<FT_HANDLE>(0x5140);

struct DriverCall {
  std::string name;                // "FT_Read", "FT_SetBaudRate", ...
  std::vector<std::uint64_t> args; // numeric arguments after the handle, in order
  std::vector<std::uint8_t> bytes; // FT_Write: the bytes written
  std::string text;                // FT_OpenEx: the description asked for
};

class ScriptedBackend : public driver::Backend {
public:
  // --- the script ---
  std::vector<std::string> devices{"KVL-5140 Vibration Analyzer"}; // what ListDevices reports
  FT_STATUS listStatus = FT_OK;   // status of ListDevices (FT_DEVICE_NOT_FOUND, ...)
  ULONG modemStatus = 0;          // FT_GetModemStatus answer
  FT_DEVICE deviceType = FT_DEVICE_232R;
  // Bytes that reads deliver, in order. A read takes what it asked for or
  // what is left; it never blocks. Answers can be queued before or during a test.
  std::deque<std::uint8_t> rx;
  // Called after every FT_Write with the bytes written, so a test can queue
  // the answer to exactly that request.
  std::function<void(const std::vector<std::uint8_t> &)> onWrite;
  // Fail the nth (0-based) call of a name with a status; -1 fails every call.
  // The count runs over the calls recorded: clearing calls starts it again.
  void Fail(const std::string &name, FT_STATUS status, int nth = -1);
  // Cut the written count of the next FT_Write to this many bytes.
  std::optional<DWORD> shortWrite;
  // Cut the count of the next FT_Read to this many bytes, whatever is queued;
  // the rest stays queued.
  std::optional<DWORD> shortRead;
  // An empty device list is answered with FT_OK and a count of 0, as some
  // drivers do, instead of FT_DEVICE_NOT_FOUND.
  bool noDeviceIsSuccess = false;
  // Queue counts that FT_GetStatus reports; by default the rx queue size and 0.
  std::optional<DWORD> reportedRxQueue;
  std::optional<DWORD> reportedTxQueue;
  // Called for every call as soon as it is recorded, before it takes effect
  // (failed ones included), e.g. to change the script between two passes of a loop.
  std::function<void(const DriverCall &)> onCall;
  // What FT_GetDeviceInfo reports besides the type.
  DWORD deviceId = 0x04036014;
  std::string serialNumber = "KV000001";

  // --- what happened ---
  std::vector<DriverCall> calls;
  std::vector<std::string> CallNames() const;
  // All bytes written with FT_Write, in order, and the bytes of each write.
  std::vector<std::uint8_t> Written() const;
  std::vector<std::vector<std::uint8_t>> Writes() const;
  int CountOf(const std::string &name) const;
  bool open = false;

  // A whole answer packet: header with magics, cmd, ans, data and CRC
  // (DLEN = data + 4, or 0 and no CRC when data is empty).
  static std::vector<std::uint8_t> AnswerPacket(std::uint8_t cmd, std::uint8_t ans,
                                                const std::vector<std::uint8_t> &data);
  // Queue such a packet, or any bytes, at once. Mind that the link purges
  // the receive queue before each request it sends: an answer to a request
  // not yet sent belongs in Reply (or onWrite).
  void QueueAnswer(std::uint8_t cmd, std::uint8_t ans, const std::vector<std::uint8_t> &data);
  void QueueBytes(const std::vector<std::uint8_t> &bytes);
  // Bytes that arrive after the next FT_Write that has no reply yet, one
  // entry per write (empty: that write gets no answer). Played after onWrite.
  void Reply(std::vector<std::uint8_t> bytes);
  void ReplyAnswer(std::uint8_t cmd, std::uint8_t ans, const std::vector<std::uint8_t> &data);
  std::deque<std::vector<std::uint8_t>> replies;

  // driver::Backend
  FT_STATUS ListDevices(std::vector<std::string> &descriptions) override;
  FT_STATUS OpenByDescription(const char *description, FT_HANDLE *handle) override;
  FT_STATUS Close(FT_HANDLE handle) override;
  FT_STATUS ResetDevice(FT_HANDLE handle) override;
  FT_STATUS SetLatencyTimer(FT_HANDLE handle, UCHAR milliseconds) override;
  FT_STATUS SetUSBParameters(FT_HANDLE handle, ULONG inSize, ULONG outSize) override;
  FT_STATUS SetTimeouts(FT_HANDLE handle, ULONG readMs, ULONG writeMs) override;
  FT_STATUS SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits, UCHAR parity) override;
  FT_STATUS GetModemStatus(FT_HANDLE handle, ULONG *modemStatus) override;
  FT_STATUS GetDeviceInfo(FT_HANDLE handle, FT_DEVICE *type, DWORD *id, std::string &serialNumber,
                          std::string &description) override;
  FT_STATUS SetFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff) override;
  FT_STATUS SetBaudRate(FT_HANDLE handle, ULONG baudRate) override;
  FT_STATUS Purge(FT_HANDLE handle, ULONG mask) override;
  FT_STATUS Read(FT_HANDLE handle, void *buffer, DWORD count, DWORD *bytesRead) override;
  FT_STATUS Write(FT_HANDLE handle, const void *buffer, DWORD count, DWORD *bytesWritten) override;
  FT_STATUS GetStatus(FT_HANDLE handle, DWORD *rxQueue, DWORD *txQueue, DWORD *eventStatus) override;

private:
  // Records the call and gives the status it is to fail with, or FT_OK.
  FT_STATUS Record(const std::string &name, std::vector<std::uint64_t> args,
                   std::vector<std::uint8_t> bytes = {});
  // The handle is the scripted one and the device is open.
  bool Valid(FT_HANDLE handle) const { return open && handle == kScriptedHandle; }

  std::map<std::string, std::map<int, FT_STATUS>> failures_;
  // Worker and GUI threads of a test may call into the backend at once.
  mutable std::recursive_mutex mutex_;
};

// Installs a fresh ScriptedBackend for the lifetime of the guard and gives access to it.
class ScopedScriptedBackend {
public:
  ScopedScriptedBackend();
  ~ScopedScriptedBackend();
  ScopedScriptedBackend(const ScopedScriptedBackend &) = delete;
  ScopedScriptedBackend &operator=(const ScopedScriptedBackend &) = delete;
  ScriptedBackend *operator->() { return backend_; }
  ScriptedBackend &operator*() { return *backend_; }

private:
  ScriptedBackend *backend_;
  std::unique_ptr<driver::Backend> previous_;
};

} // namespace kvl::test
