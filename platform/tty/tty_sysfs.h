// What sysfs tells about the USB device behind a serial tty: the product
// string that serves as its description, and the numbers D2XX would report.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/ftd2xx.h"

namespace kvl::driver {

struct TtyUsbInfo {
  bool found = false; // a USB device with a "product" file stands behind the tty
  std::string product;
  std::string serialNumber;
  unsigned vendorId = 0;
  unsigned productId = 0;
  unsigned bcdDevice = 0;
};

// ttyName is the device node's name ("ttyUSB0"); sysRoot is "/sys" outside tests.
// The walk goes up from the tty's device directory to the first directory
// with a "product" file, a bounded number of levels and never out of
// sysRoot/devices. A pseudo-terminal has no such entry: found stays false.
TtyUsbInfo ReadTtyUsbInfo(std::string_view ttyName, const std::filesystem::path &sysRoot);

// D2XX device type of an FTDI chip from its USB release number (bcdDevice),
// FT_DEVICE_UNKNOWN for any other vendor.
FT_DEVICE DeviceTypeOf(const TtyUsbInfo &info);

} // namespace kvl::driver
