// A serial tty as the bridge: the kernel's driver of a USB serial adapter
// (/dev/ttyUSB0) or a pseudo-terminal of a device emulator. The backend
// serves the one path it was made for and lists it as the one device.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/driver_backend.h"
#include "platform/handle_table.h"
#include "platform/tty/tty_port.h"
#include "platform/tty/tty_sysfs.h"

namespace kvl::driver {
namespace {

// What a tty without a USB product string (a pseudo-terminal) is listed as:
// the collector's own bridge description, so the loader takes it for the collector.
constexpr const char *kCollectorDescription = "KVL-5140 Vibration Analyzer";

// The sysfs entry of a tty is found by the name of its device node, after
// following links such as /dev/serial/by-id/... to it.
TtyUsbInfo UsbInfoOf(const std::string &path) {
  std::error_code error;
  const std::filesystem::path node = std::filesystem::canonical(path, error);
  if (error)
    return {};
  return ReadTtyUsbInfo(node.filename().string(), "/sys");
}

struct OpenTty {
  std::unique_ptr<TtyPort> port;
  TtyUsbInfo usb;
  std::string description;
};

class TtyBackend : public Backend {
public:
  explicit TtyBackend(std::string path) : path_(std::move(path)), report_(path_.empty() ? "tty" : "tty:" + path_) {}

  FT_STATUS ListDevices(std::vector<std::string> &descriptions) override {
    descriptions.clear();
    std::string reason = "no tty named; use tty:PATH";
    if (!path_.empty() && TtyPort::CanOpen(path_, &reason)) {
      descriptions.push_back(DescriptionOf(UsbInfoOf(path_)));
      return FT_OK;
    }
    report_.Say(reason);
    return FT_DEVICE_NOT_FOUND;
  }

  FT_STATUS OpenByDescription(const char *description, FT_HANDLE *handle) override {
    std::vector<std::string> listed;
    if (const FT_STATUS status = ListDevices(listed); status != FT_OK)
      return status;
    if (listed.front() != description)
      return FT_DEVICE_NOT_FOUND;
    auto tty = std::make_unique<OpenTty>();
    std::string reason;
    tty->port = TtyPort::Open(path_, &reason);
    if (!tty->port) {
      report_.Say(reason);
      return FT_DEVICE_NOT_OPENED;
    }
    tty->usb = UsbInfoOf(path_);
    tty->description = listed.front();
    *handle = ttys_.Add(std::move(tty));
    return FT_OK;
  }

  FT_STATUS Close(FT_HANDLE handle) override { return ttys_.Remove(handle) ? FT_OK : FT_INVALID_HANDLE; }

  // Nothing on a tty matches the chip's reset, latency timer or USB transfer
  // sizes; the calls succeed so that the set-up runs as on the bridge.
  FT_STATUS ResetDevice(FT_HANDLE handle) override { return Succeed(handle); }
  FT_STATUS SetLatencyTimer(FT_HANDLE handle, UCHAR) override { return Succeed(handle); }
  FT_STATUS SetUSBParameters(FT_HANDLE handle, ULONG, ULONG) override { return Succeed(handle); }

  FT_STATUS SetTimeouts(FT_HANDLE handle, ULONG readMs, ULONG writeMs) override {
    return On(handle, [&](TtyPort &port) { return port.SetTimeouts(readMs, writeMs); });
  }
  FT_STATUS SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits, UCHAR parity) override {
    return On(handle, [&](TtyPort &port) { return port.SetDataCharacteristics(wordLength, stopBits, parity); });
  }
  FT_STATUS GetModemStatus(FT_HANDLE handle, ULONG *modemStatus) override {
    return On(handle, [&](TtyPort &port) { return port.GetModemStatus(modemStatus); });
  }
  FT_STATUS GetDeviceInfo(FT_HANDLE handle, FT_DEVICE *type, DWORD *id, std::string &serialNumber,
                          std::string &description) override {
    return ttys_.With(handle, [&](OpenTty &tty) {
      *type = DeviceTypeOf(tty.usb);
      *id = (DWORD{tty.usb.vendorId} << 16) | tty.usb.productId;
      serialNumber = tty.usb.serialNumber;
      description = tty.description;
      return FT_OK;
    });
  }
  FT_STATUS SetFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR, UCHAR) override {
    return On(handle, [&](TtyPort &port) { return port.SetFlowControl(flowControl); });
  }
  FT_STATUS SetBaudRate(FT_HANDLE handle, ULONG baudRate) override {
    return On(handle, [&](TtyPort &port) { return port.SetBaudRate(baudRate); });
  }
  FT_STATUS Purge(FT_HANDLE handle, ULONG mask) override {
    return On(handle, [&](TtyPort &port) { return port.Purge(mask); });
  }
  FT_STATUS Read(FT_HANDLE handle, void *buffer, DWORD count, DWORD *bytesRead) override {
    return On(handle, [&](TtyPort &port) { return port.Read(buffer, count, bytesRead); });
  }
  FT_STATUS Write(FT_HANDLE handle, const void *buffer, DWORD count, DWORD *bytesWritten) override {
    return On(handle, [&](TtyPort &port) { return port.Write(buffer, count, bytesWritten); });
  }
  FT_STATUS GetStatus(FT_HANDLE handle, DWORD *rxQueue, DWORD *txQueue, DWORD *eventStatus) override {
    return On(handle, [&](TtyPort &port) { return port.GetStatus(rxQueue, txQueue, eventStatus); });
  }

private:
  static std::string DescriptionOf(const TtyUsbInfo &usb) {
    return usb.found && !usb.product.empty() ? usb.product : kCollectorDescription;
  }

  template <typename Call> FT_STATUS On(FT_HANDLE handle, Call call) const {
    return ttys_.With(handle, [&](OpenTty &tty) { return call(*tty.port); });
  }
  FT_STATUS Succeed(FT_HANDLE handle) const {
    return ttys_.With(handle, [](OpenTty &) { return FT_OK; });
  }

  std::string path_;
  UnusableReport report_;
  HandleTable<OpenTty> ttys_;
};

} // namespace

std::unique_ptr<Backend> MakeTtyBackend(std::string_view path) {
  return std::make_unique<TtyBackend>(std::string(path));
}

} // namespace kvl::driver
