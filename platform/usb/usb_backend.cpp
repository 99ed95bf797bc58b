// The real bridge over libftdi. Every call makes or uses a context of its
// own, so listing and opening never share libusb state with an open device.
#include <algorithm>

#include "platform/driver_backend.h"
#include "platform/handle_table.h"
#include "platform/usb/usb_context.h"
#include "platform/usb/usb_port.h"

namespace kvl::driver {
namespace {

class UsbBackend : public Backend {
public:
  FT_STATUS ListDevices(std::vector<std::string> &descriptions) override {
    const FtdiContext context = NewFtdiContext();
    if (!context)
      return FT_OTHER_ERROR;
    FtdiListing listing;
    const FT_STATUS status = ListFtdiDevices(*context, listing);
    descriptions.clear();
    for (const FoundDevice &found : listing.devices)
      descriptions.push_back(found.description);
    return status;
  }

  FT_STATUS OpenByDescription(const char *description, FT_HANDLE *handle) override {
    FtdiContext context = NewFtdiContext();
    if (!context)
      return FT_OTHER_ERROR;
    FtdiListing listing;
    if (const FT_STATUS status = ListFtdiDevices(*context, listing); status != FT_OK)
      return status;
    const auto match = std::find_if(listing.devices.begin(), listing.devices.end(),
                                    [&](const FoundDevice &found) { return found.description == description; });
    if (match == listing.devices.end())
      return NoneMatches(listing);
    // Opening claims the port's interface. libusb detaches the kernel's
    // serial driver for the claim and attaches it again when the port is
    // closed, so that the bridge's /dev/ttyUSB device comes back.
    context->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    if (ftdi_set_interface(context.get(), match->port) != 0 || !OpenDevice(*context, *match))
      return FT_DEVICE_NOT_OPENED;
    auto port = std::make_unique<UsbPort>(std::move(context), *match);
    if (port->StartReading() != FT_OK)
      return FT_DEVICE_NOT_OPENED;
    *handle = ports_.Add(std::move(port));
    return FT_OK;
  }

  FT_STATUS Close(FT_HANDLE handle) override { return ports_.Remove(handle) ? FT_OK : FT_INVALID_HANDLE; }

  FT_STATUS ResetDevice(FT_HANDLE handle) override {
    return ports_.With(handle, [](UsbPort &port) { return port.Reset(); });
  }
  FT_STATUS SetLatencyTimer(FT_HANDLE handle, UCHAR milliseconds) override {
    return ports_.With(handle, [&](UsbPort &port) { return port.SetLatencyTimer(milliseconds); });
  }
  FT_STATUS SetUSBParameters(FT_HANDLE handle, ULONG inSize, ULONG outSize) override {
    return ports_.With(handle, [&](UsbPort &port) { return port.SetTransferSizes(inSize, outSize); });
  }
  FT_STATUS SetTimeouts(FT_HANDLE handle, ULONG readMs, ULONG writeMs) override {
    return ports_.With(handle, [&](UsbPort &port) { return port.SetTimeouts(readMs, writeMs); });
  }
  FT_STATUS SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits, UCHAR parity) override {
    return ports_.With(handle,
                       [&](UsbPort &port) { return port.SetDataCharacteristics(wordLength, stopBits, parity); });
  }
  FT_STATUS GetModemStatus(FT_HANDLE handle, ULONG *modemStatus) override {
    return ports_.With(handle, [&](UsbPort &port) { return port.GetModemStatus(modemStatus); });
  }
  FT_STATUS GetDeviceInfo(FT_HANDLE handle, FT_DEVICE *type, DWORD *id, std::string &serialNumber,
                          std::string &description) override {
    return ports_.With(handle,
                       [&](UsbPort &port) { return port.GetDeviceInfo(type, id, serialNumber, description); });
  }
  FT_STATUS SetFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR /*xon*/, UCHAR /*xoff*/) override {
    return ports_.With(handle, [&](UsbPort &port) { return port.SetFlowControl(flowControl); });
  }
  FT_STATUS SetBaudRate(FT_HANDLE handle, ULONG baudRate) override {
    return ports_.With(handle, [&](UsbPort &port) { return port.SetBaudRate(baudRate); });
  }
  FT_STATUS Purge(FT_HANDLE handle, ULONG mask) override {
    return ports_.With(handle, [&](UsbPort &port) { return port.Purge(mask); });
  }
  FT_STATUS Read(FT_HANDLE handle, void *buffer, DWORD count, DWORD *bytesRead) override {
    return ports_.With(handle, [&](UsbPort &port) { return port.Read(buffer, count, bytesRead); });
  }
  FT_STATUS Write(FT_HANDLE handle, const void *buffer, DWORD count, DWORD *bytesWritten) override {
    return ports_.With(handle, [&](UsbPort &port) { return port.Write(buffer, count, bytesWritten); });
  }
  FT_STATUS GetStatus(FT_HANDLE handle, DWORD *rxQueue, DWORD *txQueue, DWORD *eventStatus) override {
    return ports_.With(handle, [&](UsbPort &port) { return port.GetStatus(rxQueue, txQueue, eventStatus); });
  }

private:
  // libftdi's open of the device for the context's port; when it fails, says
  // why: libusb's reason when its steps fail again, else libftdi's own text.
  bool OpenDevice(ftdi_context &context, const FoundDevice &found) {
    if (ftdi_usb_open_dev(&context, found.device) == 0)
      return true;
    const std::string ftdiCause = ftdi_get_error_string(&context);
    const int error = FirstOpenError(found.device, context.interface);
    report_.Say(error != LIBUSB_SUCCESS ? OpenErrorReason(found.device, error)
                                        : OpenErrorReason(found.device, ftdiCause));
    return false;
  }

  // A device whose strings could not be read for want of opening it may be
  // the one asked for: its open error is why it cannot be, and the search
  // then fails to open rather than finding no collector.
  FT_STATUS NoneMatches(const FtdiListing &listing) {
    FT_STATUS status = FT_DEVICE_NOT_FOUND;
    for (const FoundDevice &found : listing.devices) {
      if (found.openError == LIBUSB_SUCCESS)
        continue;
      report_.Say(OpenErrorReason(found.device, found.openError));
      status = FT_DEVICE_NOT_OPENED;
    }
    return status;
  }

  HandleTable<UsbPort> ports_;
  UnusableReport report_{"usb"};
};

} // namespace

std::unique_ptr<Backend> MakeUsbBackend() { return std::make_unique<UsbBackend>(); }

} // namespace kvl::driver
