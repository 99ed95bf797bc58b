/*
 * Each driver call goes first through Record, which logs a DriverCall, runs onCall and picks the
 * failure status scripted for that call's name and ordinal. Only when that status is FT_OK does
 * the call check the handle and act on the public script fields. Reads drain the rx deque without
 * blocking. Writes hand the accepted bytes to onWrite and then move the next entry of replies into
 * rx, so a test can answer each request in turn. The query helpers and every driver call take the
 * same recursive mutex, which lets Record and QueueBytes lock it again from inside a locked call.
 * ScopedScriptedBackend swaps a fresh instance in as the process backend and puts the earlier one
 * back when it is destroyed.
 */
#include "tests/support/scripted_backend.h"

#include <algorithm>
#include <cstring>

#include "link/packet.h"

namespace kvl::test {

using Lock = std::lock_guard<std::recursive_mutex>;

// The inner map is keyed by ordinal, so a second Fail with the same name and nth overwrites the
// status. The entry for -1 is only consulted by Record when no exact ordinal matches.
void ScriptedBackend::Fail(const std::string &name, FT_STATUS status, int nth) {
  Lock lock(mutex_);
  failures_[name][nth] = status;
}

std::vector<std::string> ScriptedBackend::CallNames() const {
  Lock lock(mutex_);
  std::vector<std::string> names;
  for (const DriverCall &call : calls)
    names.push_back(call.name);
  return names;
}

// Record stores all count bytes before any shortWrite cut, so this shows what the caller offered,
// not what was accepted.
std::vector<std::uint8_t> ScriptedBackend::Written() const {
  Lock lock(mutex_);
  std::vector<std::uint8_t> all;
  for (const DriverCall &call : calls)
    if (call.name == "FT_Write")
      all.insert(all.end(), call.bytes.begin(), call.bytes.end());
  return all;
}

std::vector<std::vector<std::uint8_t>> ScriptedBackend::Writes() const {
  Lock lock(mutex_);
  std::vector<std::vector<std::uint8_t>> writes;
  for (const DriverCall &call : calls)
    if (call.name == "FT_Write")
      writes.push_back(call.bytes);
  return writes;
}

// Failed calls count too. Record calls this before appending, so the value is the 0-based ordinal
// of the call being recorded.
int ScriptedBackend::CountOf(const std::string &name) const {
  Lock lock(mutex_);
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const DriverCall &c) { return c.name == name; }));
}

std::vector<std::uint8_t> ScriptedBackend::AnswerPacket(std::uint8_t cmd, std::uint8_t ans,
                                                        const std::vector<std::uint8_t> &data) {
  const auto dataSize = static_cast<std::uint32_t>(data.size());
  // An empty payload gives DLEN 0 and no CRC. Four data bytes give DLEN 4 + kPacketCrcSize, with
  // the CRC bytes following the data.
  const std::uint32_t dlen = data.empty() ? 0 : dataSize + kPacketCrcSize;
  std::vector<std::uint8_t> packet(kPacketHeaderSize + dlen);
  const TPacketHeader header{kPacketMagic1, cmd, ans, dlen, 0, kPacketMagic2};
  // The header struct is copied as raw memory, so its in-memory layout of kPacketHeaderSize bytes
  // is exactly what a read returns.
  std::memcpy(packet.data(), &header, kPacketHeaderSize);
  if (!data.empty()) {
    std::memcpy(packet.data() + kPacketHeaderSize, data.data(), dataSize);
    // The CRC covers the data bytes only, starting from kCrcStart, and is stored little-endian
    // right after them.
    StoreLe32(packet.data() + kPacketHeaderSize + dataSize, Crc32Update(kCrcStart, data.data(), dataSize));
  }
  return packet;
}

void ScriptedBackend::QueueAnswer(std::uint8_t cmd, std::uint8_t ans, const std::vector<std::uint8_t> &data) {
  // This goes straight into rx, so a Purge with FT_PURGE_RX before the next request drops it.
  QueueBytes(AnswerPacket(cmd, ans, data));
}

void ScriptedBackend::Reply(std::vector<std::uint8_t> bytes) {
  Lock lock(mutex_);
  // Replies are consumed first-in first-out, one per successful FT_Write.
  replies.push_back(std::move(bytes));
}

void ScriptedBackend::ReplyAnswer(std::uint8_t cmd, std::uint8_t ans, const std::vector<std::uint8_t> &data) {
  Reply(AnswerPacket(cmd, ans, data));
}

void ScriptedBackend::QueueBytes(const std::vector<std::uint8_t> &bytes) {
  Lock lock(mutex_);
  rx.insert(rx.end(), bytes.begin(), bytes.end());
}

FT_STATUS ScriptedBackend::Record(const std::string &name, std::vector<std::uint64_t> args,
                                  std::vector<std::uint8_t> bytes) {
  Lock lock(mutex_);
  // The ordinal is taken before push_back, so the first call of a name is 0.
  const int nth = CountOf(name);
  calls.push_back(DriverCall{name, std::move(args), std::move(bytes), {}});
  // onCall runs before failures_ is looked up, so a Fail made inside the callback already applies
  // to this same call.
  if (onCall)
    onCall(calls.back());
  const auto byName = failures_.find(name);
  if (byName == failures_.end())
    return FT_OK;
  // An exact ordinal wins over the catch-all -1. For example, Fail("FT_Read", FT_IO_ERROR) then
  // Fail("FT_Read", FT_OK, 2) fails every read except the third.
  if (const auto it = byName->second.find(nth); it != byName->second.end())
    return it->second;
  if (const auto it = byName->second.find(-1); it != byName->second.end())
    return it->second;
  return FT_OK;
}

FT_STATUS ScriptedBackend::ListDevices(std::vector<std::string> &descriptions) {
  Lock lock(mutex_);
  if (const FT_STATUS status = Record("FT_ListDevices", {}); status != FT_OK)
    return status;
  // A scripted failure is checked first, then listStatus, then the empty list.
  if (listStatus != FT_OK)
    return listStatus;
  // With an empty device list and noDeviceIsSuccess set, descriptions becomes empty and the call
  // returns FT_OK.
  if (devices.empty() && !noDeviceIsSuccess)
    return FT_DEVICE_NOT_FOUND;
  descriptions = devices;
  return FT_OK;
}

FT_STATUS ScriptedBackend::OpenByDescription(const char *description, FT_HANDLE *handle) {
  Lock lock(mutex_);
  const FT_STATUS status = Record("FT_OpenEx", {});
  // The requested description is stored even when the call then fails, so tests can check what a
  // failed open asked for.
  calls.back().text = description;
  if (status != FT_OK)
    return status;
  if (std::find(devices.begin(), devices.end(), description) == devices.end())
    return FT_DEVICE_NOT_FOUND;
  // A second open while the first is still open is refused. The open flag is what Valid checks for
  // every later call.
  if (open)
    return FT_DEVICE_NOT_OPENED;
  open = true;
  *handle = kScriptedHandle;
  return FT_OK;
}

FT_STATUS ScriptedBackend::Close(FT_HANDLE handle) {
  Lock lock(mutex_);
  if (const FT_STATUS status = Record("FT_Close", {}); status != FT_OK)
    return status;
  // Closing with a wrong handle, or when nothing is open, leaves open unchanged.
  if (!Valid(handle))
    return FT_INVALID_HANDLE;
  open = false;
  return FT_OK;
}

FT_STATUS ScriptedBackend::ResetDevice(FT_HANDLE handle) {
  Lock lock(mutex_);
  const FT_STATUS status = Record("FT_ResetDevice", {});
  // The setters change no state; they only record their arguments. A scripted failure takes
  // priority over the handle check.
  return status != FT_OK ? status : Valid(handle) ? FT_OK : FT_INVALID_HANDLE;
}

FT_STATUS ScriptedBackend::SetLatencyTimer(FT_HANDLE handle, UCHAR milliseconds) {
  Lock lock(mutex_);
  const FT_STATUS status = Record("FT_SetLatencyTimer", {milliseconds});
  return status != FT_OK ? status : Valid(handle) ? FT_OK : FT_INVALID_HANDLE;
}

FT_STATUS ScriptedBackend::SetUSBParameters(FT_HANDLE handle, ULONG inSize, ULONG outSize) {
  Lock lock(mutex_);
  const FT_STATUS status = Record("FT_SetUSBParameters", {inSize, outSize});
  return status != FT_OK ? status : Valid(handle) ? FT_OK : FT_INVALID_HANDLE;
}

FT_STATUS ScriptedBackend::SetTimeouts(FT_HANDLE handle, ULONG readMs, ULONG writeMs) {
  Lock lock(mutex_);
  const FT_STATUS status = Record("FT_SetTimeouts", {readMs, writeMs});
  return status != FT_OK ? status : Valid(handle) ? FT_OK : FT_INVALID_HANDLE;
}

FT_STATUS ScriptedBackend::SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits,
                                                  UCHAR parity) {
  Lock lock(mutex_);
  const FT_STATUS status = Record("FT_SetDataCharacteristics", {wordLength, stopBits, parity});
  return status != FT_OK ? status : Valid(handle) ? FT_OK : FT_INVALID_HANDLE;
}

FT_STATUS ScriptedBackend::GetModemStatus(FT_HANDLE handle, ULONG *status) {
  Lock lock(mutex_);
  if (const FT_STATUS failed = Record("FT_GetModemStatus", {}); failed != FT_OK)
    return failed;
  if (!Valid(handle))
    return FT_INVALID_HANDLE;
  *status = modemStatus;
  return FT_OK;
}

FT_STATUS ScriptedBackend::GetDeviceInfo(FT_HANDLE handle, FT_DEVICE *type, DWORD *id, std::string &serial,
                                         std::string &description) {
  Lock lock(mutex_);
  if (const FT_STATUS failed = Record("FT_GetDeviceInfo", {}); failed != FT_OK)
    return failed;
  if (!Valid(handle))
    return FT_INVALID_HANDLE;
  *type = deviceType;
  *id = deviceId;
  serial = serialNumber;
  // The description is always the first listed device, not necessarily the one that was opened.
  description = devices.empty() ? std::string() : devices.front();
  return FT_OK;
}

FT_STATUS ScriptedBackend::SetFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff) {
  Lock lock(mutex_);
  const FT_STATUS status = Record("FT_SetFlowControl", {flowControl, xon, xoff});
  return status != FT_OK ? status : Valid(handle) ? FT_OK : FT_INVALID_HANDLE;
}

FT_STATUS ScriptedBackend::SetBaudRate(FT_HANDLE handle, ULONG baudRate) {
  Lock lock(mutex_);
  const FT_STATUS status = Record("FT_SetBaudRate", {baudRate});
  return status != FT_OK ? status : Valid(handle) ? FT_OK : FT_INVALID_HANDLE;
}

FT_STATUS ScriptedBackend::Purge(FT_HANDLE handle, ULONG mask) {
  Lock lock(mutex_);
  if (const FT_STATUS failed = Record("FT_Purge", {mask}); failed != FT_OK)
    return failed;
  if (!Valid(handle))
    return FT_INVALID_HANDLE;
  // Only a receive purge clears queued bytes; other mask bits are just recorded.
  if (mask & FT_PURGE_RX)
    rx.clear();
  return FT_OK;
}

FT_STATUS ScriptedBackend::Read(FT_HANDLE handle, void *buffer, DWORD count, DWORD *bytesRead) {
  Lock lock(mutex_);
  *bytesRead = 0;
  if (const FT_STATUS failed = Record("FT_Read", {count}); failed != FT_OK)
    return failed;
  if (!Valid(handle))
    return FT_INVALID_HANDLE;
  // Never blocks: what is not queued has not arrived before the time-out.
  auto n = static_cast<DWORD>(std::min<std::size_t>(count, rx.size()));
  if (shortRead) {
    // The cut lasts for one read. With 10 bytes queued, count 8 and shortRead 3, this read gets 3
    // and leaves 7; the next read can take up to 8.
    n = std::min(n, *shortRead);
    shortRead.reset();
  }
  std::copy_n(rx.begin(), n, static_cast<std::uint8_t *>(buffer));
  rx.erase(rx.begin(), rx.begin() + n);
  *bytesRead = n;
  return FT_OK;
}

FT_STATUS ScriptedBackend::Write(FT_HANDLE handle, const void *buffer, DWORD count, DWORD *bytesWritten) {
  Lock lock(mutex_);
  *bytesWritten = 0;
  const auto *bytes = static_cast<const std::uint8_t *>(buffer);
  if (const FT_STATUS failed = Record("FT_Write", {count}, {bytes, bytes + count}); failed != FT_OK)
    return failed;
  if (!Valid(handle))
    return FT_INVALID_HANDLE;
  DWORD accepted = count;
  if (shortWrite) {
    // With count 12 and shortWrite 5, the write reports 5 and onWrite sees only the first 5 bytes.
    accepted = std::min(*shortWrite, count);
    shortWrite.reset();
  }
  *bytesWritten = accepted;
  if (onWrite)
    onWrite(std::vector<std::uint8_t>(bytes, bytes + accepted));
  // The reply is queued after onWrite, so bytes that onWrite queued come first in rx. Failed
  // writes return earlier and leave the reply for a later write.
  if (!replies.empty()) {
    QueueBytes(replies.front());
    replies.pop_front();
  }
  return FT_OK;
}

// The reported queue counts replace the real rx size only when set; the event status is always 0.
FT_STATUS ScriptedBackend::GetStatus(FT_HANDLE handle, DWORD *rxQueue, DWORD *txQueue, DWORD *eventStatus) {
  Lock lock(mutex_);
  if (const FT_STATUS failed = Record("FT_GetStatus", {}); failed != FT_OK)
    return failed;
  if (!Valid(handle))
    return FT_INVALID_HANDLE;
  *rxQueue = reportedRxQueue.value_or(static_cast<DWORD>(rx.size()));
  *txQueue = reportedTxQueue.value_or(0);
  *eventStatus = 0;
  return FT_OK;
}

ScopedScriptedBackend::ScopedScriptedBackend() {
  // Make the process's own backend first, so that the guard gives it back
  // instead of leaving the process without one.
  driver::CurrentBackend();
  auto backend = std::make_unique<ScriptedBackend>();
  // The raw pointer is taken before the unique_ptr is moved into InstallBackend, after which
  // backend is empty.
  backend_ = backend.get();
  previous_ = driver::InstallBackend(std::move(backend));
}

// The unique_ptr that InstallBackend returns here is not kept.
ScopedScriptedBackend::~ScopedScriptedBackend() { driver::InstallBackend(std::move(previous_)); }

} // namespace kvl::test
