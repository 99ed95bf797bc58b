#include "platform/tty/tty_sysfs.h"

#include <algorithm>
#include <fstream>

namespace kvl::driver {
namespace {

namespace fs = std::filesystem;

// tty -> usb-serial port -> interface -> device is three steps on the deepest
// path known (ttyUSB); the bound only keeps a strange tree from being walked.
constexpr int kMaxLevels = 6;
// Longer than any sysfs attribute we read (USB strings are at most 126 characters).
constexpr std::size_t kMaxAttribute = 255;

constexpr unsigned kFtdiVendorId = 0x0403;

std::string ReadAttribute(const fs::path &file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line))
    return {};
  if (line.size() > kMaxAttribute)
    line.resize(kMaxAttribute);
  return line;
}

unsigned ReadHex(const fs::path &file) {
  const std::string text = ReadAttribute(file);
  unsigned value = 0;
  for (const char c : text) {
    const int digit = (c >= '0' && c <= '9')   ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                               : -1;
    if (digit < 0 || value > 0xFFFF)
      break;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

bool Within(const fs::path &path, const fs::path &root) {
  const auto [rootEnd, pathIt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return rootEnd == root.end() && pathIt != path.end();
}

} // namespace

TtyUsbInfo ReadTtyUsbInfo(std::string_view ttyName, const fs::path &sysRoot) {
  TtyUsbInfo info;
  std::error_code error;
  if (ttyName.empty() || ttyName.find('/') != std::string_view::npos || ttyName == "." || ttyName == "..")
    return info;
  const fs::path devices = fs::weakly_canonical(sysRoot / "devices", error);
  fs::path dir = fs::canonical(sysRoot / "class" / "tty" / fs::path(ttyName) / "device", error);
  for (int level = 0; !error && level < kMaxLevels && Within(dir, devices); ++level, dir = dir.parent_path()) {
    std::error_code probe;
    if (!fs::exists(dir / "product", probe))
      continue;
    info.found = true;
    info.product = ReadAttribute(dir / "product");
    info.serialNumber = ReadAttribute(dir / "serial");
    info.vendorId = ReadHex(dir / "idVendor");
    info.productId = ReadHex(dir / "idProduct");
    info.bcdDevice = ReadHex(dir / "bcdDevice");
    break;
  }
  return info;
}

FT_DEVICE DeviceTypeOf(const TtyUsbInfo &info) {
  if (info.vendorId != kFtdiVendorId)
    return FT_DEVICE_UNKNOWN;
  switch (info.bcdDevice) {
  case 0x0200:
    // Early BM chips report the AM's number; they are told apart by having
    // no serial number, as libftdi tells them apart.
    return info.serialNumber.empty() ? FT_DEVICE_BM : FT_DEVICE_AM;
  case 0x0400:
    return FT_DEVICE_BM;
  case 0x0500:
    return FT_DEVICE_2232C;
  case 0x0600:
    return FT_DEVICE_232R;
  case 0x0700:
    return FT_DEVICE_2232H;
  case 0x0800:
    return FT_DEVICE_4232H;
  case 0x0900:
    return FT_DEVICE_232H;
  case 0x1000:
    return FT_DEVICE_X_SERIES;
  default:
    return FT_DEVICE_UNKNOWN;
  }
}

} // namespace kvl::driver
