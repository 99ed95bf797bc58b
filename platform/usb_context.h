// libftdi's context and libusb's device list as owned C handles, and the
// listing of every attached FTDI device with the strings D2XX reports.
#pragma once

#include <ftdi.h>
#include <libusb.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ftd2xx.h"

namespace kvl::driver {

struct FtdiFree {
  void operator()(ftdi_context *context) const { ftdi_free(context); }
};
using FtdiContext = std::unique_ptr<ftdi_context, FtdiFree>;

// A new context with its own libusb session; null when libusb cannot start
// (no USB in a container, out of memory).
FtdiContext NewFtdiContext();

struct DeviceListFree {
  void operator()(libusb_device **list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device *, DeviceListFree>;

// One attached FTDI device as the listing found it. A chip with several
// ports is one device a port, as D2XX lists it: " A", " B", ... behind the
// description and "A", "B", ... behind the serial number.
struct FoundDevice {
  libusb_device *device = nullptr; // valid while the listing's list lives
  ftdi_interface port = INTERFACE_ANY;
  std::string description; // USB product string; empty when unreadable
  std::string serialNumber;
  DWORD id = 0; // vendor in the high word, product in the low word, as D2XX gives it
};

struct FtdiListing {
  DeviceList list;
  std::vector<FoundDevice> devices;
};

// Every device of FTDI's vendor ID, of any product ID and description, in
// libusb's order. FT_DEVICE_NOT_FOUND when there is none; a libusb failure
// is FT_OTHER_ERROR.
FT_STATUS ListFtdiDevices(ftdi_context &context, FtdiListing &listing);

} // namespace kvl::driver
