// Dispatch of the driver calls to the process's backend, and the parts of the
// D2XX argument conventions that every backend shares.
#include "platform/ftd2xx.h"

#include <algorithm>
#include <cstring>

#include "platform/driver_backend.h"

using kvl::driver::Backend;
using kvl::driver::CurrentBackend;

namespace {

// Every driver call goes through here; when no backend exists, such as for an unknown
// KVL5140_DRIVER name, the backend is not asked and the caller gets FT_OTHER_ERROR.
template <typename Call> FT_STATUS Dispatch(Call call) {
  Backend *backend = CurrentBackend();
  return backend ? call(*backend) : FT_OTHER_ERROR;
}

void CopyText(const std::string &text, char *destination) {
  if (!destination)
    return;
  // Keeps at most FT_DESCRIPTION_SIZE - 1 bytes so the NUL always fits: a 70-byte text keeps its
  // first 63 bytes and the NUL lands at index 63.
  const std::size_t n = std::min<std::size_t>(text.size(), FT_DESCRIPTION_SIZE - 1);
  std::memcpy(destination, text.data(), n);
  destination[n] = '\0';
}

} // namespace

// The backend's list comes first, so a failing status such as FT_DEVICE_NOT_FOUND is returned
// before any argument is checked or written.
FT_STATUS FT_ListDevices(void *arg1, void *arg2, DWORD flags) {
  return Dispatch([&](Backend &backend) -> FT_STATUS {
    std::vector<std::string> descriptions;
    const FT_STATUS status = backend.ListDevices(descriptions);
    if (status != FT_OK)
      return status;
    // FT_LIST_NUMBER_ONLY takes precedence over every other flag; only the count is stored,
    // through arg1.
    if (flags & FT_LIST_NUMBER_ONLY) {
      if (!arg1)
        return FT_INVALID_PARAMETER;
      *static_cast<DWORD *>(arg1) = static_cast<DWORD>(descriptions.size());
      return FT_OK;
    }
    // Any other request must carry FT_LIST_ALL; FT_LIST_BY_INDEX alone is answered with
    // FT_INVALID_PARAMETER.
    if (!(flags & FT_LIST_ALL) || !arg1 || !arg2)
      return FT_INVALID_PARAMETER;
    // Only the buffers that the caller's null-ended array offers are written.
    char **buffers = static_cast<char **>(arg1);
    // Stops at the first null pointer: with three devices and an array of two buffers then null,
    // two descriptions are written, yet arg2 still receives 3, so the caller can tell it offered
    // too few.
    for (std::size_t i = 0; i < descriptions.size() && buffers[i]; ++i)
      CopyText(descriptions[i], buffers[i]);
    *static_cast<DWORD *>(arg2) = static_cast<DWORD>(descriptions.size());
    return FT_OK;
  });
}

// Only opening by description is served; FT_OPEN_BY_SERIAL_NUMBER or any other flag is refused
// before the backend is asked.
FT_STATUS FT_OpenEx(void *arg, DWORD flags, FT_HANDLE *handle) {
  if (!handle || !arg || flags != FT_OPEN_BY_DESCRIPTION)
    return FT_INVALID_PARAMETER;
  return Dispatch([&](Backend &b) { return b.OpenByDescription(static_cast<const char *>(arg), handle); });
}

FT_STATUS FT_Close(FT_HANDLE handle) {
  return Dispatch([&](Backend &b) { return b.Close(handle); });
}

FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
  return Dispatch([&](Backend &b) { return b.ResetDevice(handle); });
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, UCHAR milliseconds) {
  return Dispatch([&](Backend &b) { return b.SetLatencyTimer(handle, milliseconds); });
}

FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, ULONG inTransferSize, ULONG outTransferSize) {
  return Dispatch([&](Backend &b) { return b.SetUSBParameters(handle, inTransferSize, outTransferSize); });
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, ULONG readTimeoutMs, ULONG writeTimeoutMs) {
  return Dispatch([&](Backend &b) { return b.SetTimeouts(handle, readTimeoutMs, writeTimeoutMs); });
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits, UCHAR parity) {
  return Dispatch([&](Backend &b) { return b.SetDataCharacteristics(handle, wordLength, stopBits, parity); });
}

// Output pointers are checked here, before dispatch, so backends need not check them.
FT_STATUS FT_GetModemStatus(FT_HANDLE handle, ULONG *modemStatus) {
  if (!modemStatus)
    return FT_INVALID_PARAMETER;
  return Dispatch([&](Backend &b) { return b.GetModemStatus(handle, modemStatus); });
}

// The backend fills local values first, so on failure none of the caller's outputs is touched;
// each output pointer may be null and is then skipped.
FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, FT_DEVICE *type, DWORD *id, char *serialNumber, char *description,
                           void * /*reserved*/) {
  return Dispatch([&](Backend &b) -> FT_STATUS {
    // These defaults are what the caller gets if the backend succeeds without setting type or id.
    FT_DEVICE deviceType = FT_DEVICE_UNKNOWN;
    DWORD deviceId = 0;
    std::string serial, text;
    const FT_STATUS status = b.GetDeviceInfo(handle, &deviceType, &deviceId, serial, text);
    if (status != FT_OK)
      return status;
    if (type)
      *type = deviceType;
    if (id)
      *id = deviceId;
    CopyText(serial, serialNumber);
    CopyText(text, description);
    return FT_OK;
  });
}

FT_STATUS FT_SetFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff) {
  return Dispatch([&](Backend &b) { return b.SetFlowControl(handle, flowControl, xon, xoff); });
}

FT_STATUS FT_SetBaudRate(FT_HANDLE handle, ULONG baudRate) {
  return Dispatch([&](Backend &b) { return b.SetBaudRate(handle, baudRate); });
}

FT_STATUS FT_Purge(FT_HANDLE handle, ULONG mask) {
  return Dispatch([&](Backend &b) { return b.Purge(handle, mask); });
}

FT_STATUS FT_Read(FT_HANDLE handle, void *buffer, DWORD count, DWORD *bytesRead) {
  // A null buffer is accepted only when count is zero; bytesRead must always be given.
  if (!bytesRead || (!buffer && count))
    return FT_INVALID_PARAMETER;
  return Dispatch([&](Backend &b) { return b.Read(handle, buffer, count, bytesRead); });
}

FT_STATUS FT_Write(FT_HANDLE handle, const void *buffer, DWORD count, DWORD *bytesWritten) {
  if (!bytesWritten || (!buffer && count))
    return FT_INVALID_PARAMETER;
  return Dispatch([&](Backend &b) { return b.Write(handle, buffer, count, bytesWritten); });
}

FT_STATUS FT_GetStatus(FT_HANDLE handle, DWORD *rxQueue, DWORD *txQueue, DWORD *eventStatus) {
  // All three counts must have somewhere to go, or the backend is never asked.
  if (!rxQueue || !txQueue || !eventStatus)
    return FT_INVALID_PARAMETER;
  return Dispatch([&](Backend &b) { return b.GetStatus(handle, rxQueue, txQueue, eventStatus); });
}
