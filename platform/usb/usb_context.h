// libftdi's context and libusb's device list as owned C handles, and the
// listing of every attached FTDI device with the strings D2XX reports.
#pragma once

#include <ftdi.h>
#include <libusb.h>

#include <memory>
#include <string>
#include <string_view>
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
  int openError = LIBUSB_SUCCESS; // libusb's answer to opening it for its strings
};

struct FtdiListing {
  DeviceList list;
  std::vector<FoundDevice> devices;
};

// Every device of FTDI's vendor ID, of any product ID and description, in
// libusb's order. FT_DEVICE_NOT_FOUND when there is none; a libusb failure
// is FT_OTHER_ERROR.
FT_STATUS ListFtdiDevices(ftdi_context &context, FtdiListing &listing);

// libftdi keeps only a text of its own when it cannot open a device, so
// libusb's reason is found by taking its steps again with libusb alone:
// opening the device and claiming the interface, with the kernel's driver
// detached for the claim. The first libusb error; LIBUSB_SUCCESS when every
// step succeeds now (the open failed later, or for a reason of libftdi's).
int FirstOpenError(libusb_device *device, int interface);

// Why the device cannot be opened, for the user: a missing permission and
// the udev rule that gives it, another program holding the device, or
// libusb's name for any other error. The device is named by its USB bus and
// address.
std::string OpenErrorReason(libusb_device *device, int error);
// The same for a cause given as text (libftdi's).
std::string OpenErrorReason(libusb_device *device, std::string_view cause);

} // namespace kvl::driver
