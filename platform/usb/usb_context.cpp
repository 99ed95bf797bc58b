#include "platform/usb/usb_context.h"

#include <algorithm>
#include <array>

namespace kvl::driver {
namespace {

constexpr std::uint16_t kFtdiVendorId = 0x0403;

// The most ports an FTDI chip has (the 4232H's A to D).
constexpr int kMaxPorts = 4;

// The rule that lets users open the bridge, as the README gives it.
constexpr const char *kUdevRule =
    R"(SUBSYSTEM=="usb", ATTRS{idVendor}=="0403", MODE="0660", GROUP="plugdev", TAG+="uaccess")";
constexpr const char *kUdevRuleFile = "/etc/udev/rules.d/70-kvl5140.rules";

// Longer than any USB string descriptor read as ASCII (at most 126 characters).
constexpr int kStringBufferSize = 256;

struct HandleClose {
  void operator()(libusb_device_handle *handle) const { libusb_close(handle); }
};
using DeviceHandle = std::unique_ptr<libusb_device_handle, HandleClose>;

std::string ReadString(libusb_device_handle *handle, std::uint8_t index) {
  if (index == 0)
    return {};
  std::array<unsigned char, kStringBufferSize> text{};
  const int length = libusb_get_string_descriptor_ascii(handle, index, text.data(), kStringBufferSize);
  if (length <= 0)
    return {};
  return std::string(reinterpret_cast<const char *>(text.data()), static_cast<std::size_t>(length));
}

// A device that cannot be opened for its strings (missing permissions) is
// still listed, with empty strings and libusb's error: it is attached, just
// not ours to use, and opening it by its description can say why.
FoundDevice Describe(libusb_device *device, const libusb_device_descriptor &descriptor) {
  FoundDevice found;
  found.device = device;
  found.id = (DWORD{descriptor.idVendor} << 16) | descriptor.idProduct;
  libusb_device_handle *raw = nullptr;
  found.openError = libusb_open(device, &raw);
  if (found.openError != LIBUSB_SUCCESS)
    return found;
  const DeviceHandle handle(raw);
  found.description = ReadString(handle.get(), descriptor.iProduct);
  found.serialNumber = ReadString(handle.get(), descriptor.iSerialNumber);
  return found;
}

// The chip's ports are its configuration's interfaces; 1 when unreadable.
int PortCount(libusb_device *device) {
  libusb_config_descriptor *config = nullptr;
  if (libusb_get_config_descriptor(device, 0, &config) != 0 || !config)
    return 1;
  const int ports = config->bNumInterfaces;
  libusb_free_config_descriptor(config);
  return std::clamp(ports, 1, kMaxPorts);
}

// "the FTDI device at USB bus 1, address 5"
std::string DeviceName(libusb_device *device) {
  return "the FTDI device at USB bus " + std::to_string(libusb_get_bus_number(device)) + ", address " +
         std::to_string(libusb_get_device_address(device));
}

void AddPorts(const FoundDevice &found, int ports, std::vector<FoundDevice> &devices) {
  if (ports == 1) {
    devices.push_back(found);
    return;
  }
  for (int i = 0; i < ports; ++i) {
    FoundDevice port = found;
    const char letter = static_cast<char>('A' + i);
    port.port = static_cast<ftdi_interface>(INTERFACE_A + i);
    if (!port.description.empty())
      port.description += std::string(" ") + letter;
    if (!port.serialNumber.empty())
      port.serialNumber += letter;
    devices.push_back(std::move(port));
  }
}

} // namespace

FtdiContext NewFtdiContext() { return FtdiContext(ftdi_new()); }

FT_STATUS ListFtdiDevices(ftdi_context &context, FtdiListing &listing) {
  libusb_device **raw = nullptr;
  const ssize_t count = libusb_get_device_list(context.usb_ctx, &raw);
  if (count < 0)
    return FT_OTHER_ERROR;
  listing.list.reset(raw);
  listing.devices.clear();
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(raw[i], &descriptor) != 0 || descriptor.idVendor != kFtdiVendorId)
      continue;
    AddPorts(Describe(raw[i], descriptor), PortCount(raw[i]), listing.devices);
  }
  return listing.devices.empty() ? FT_DEVICE_NOT_FOUND : FT_OK;
}

int FirstOpenError(libusb_device *device, int interface) {
  libusb_device_handle *raw = nullptr;
  if (const int opened = libusb_open(device, &raw); opened != LIBUSB_SUCCESS)
    return opened;
  const DeviceHandle handle(raw);
  // Opening goes on without detaching where a platform cannot detach; the
  // claim then says what holds the interface.
  libusb_set_auto_detach_kernel_driver(handle.get(), 1);
  const int claimed = libusb_claim_interface(handle.get(), interface);
  if (claimed == LIBUSB_SUCCESS)
    libusb_release_interface(handle.get(), interface);
  return claimed;
}

std::string OpenErrorReason(libusb_device *device, int error) {
  switch (error) {
  case LIBUSB_ERROR_ACCESS:
    return "no permission to open " + DeviceName(device) + "; add the udev rule " + kUdevRule + " to " + kUdevRuleFile;
  case LIBUSB_ERROR_BUSY:
    return DeviceName(device) + " is held by another program";
  default:
    return OpenErrorReason(device, libusb_error_name(error));
  }
}

std::string OpenErrorReason(libusb_device *device, std::string_view cause) {
  return "cannot open " + DeviceName(device) + ": " + std::string(cause);
}

} // namespace kvl::driver
