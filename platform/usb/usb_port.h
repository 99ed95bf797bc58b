// One opened FTDI bridge, set up through libftdi, with the D2XX behaviour
// the link relies on: bulk IN transfers kept pending from Open to Close
// (usb_in_transfers.h), reads that wait for their count until the read
// time-out, a receive queue of our own whose size FT_GetStatus reports
// (usb_receiver.h), writes bounded by the write time-out, and D2XX's numbers
// for device types and modem lines. The bulk transfers of reads and writes
// are libusb's own calls.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/usb/usb_context.h"
#include "platform/usb/usb_in_transfers.h"
#include "platform/usb/usb_receiver.h"

namespace kvl::driver {

// D2XX device type of a libftdi chip type.
FT_DEVICE D2xxDeviceType(ftdi_chip_type type);
// D2XX modem status word from the two bytes that libftdi polls: modem lines
// (CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80) in the low byte, line status above.
ULONG D2xxModemStatus(unsigned short polled);

class UsbPort {
public:
  // context has the device opened (ftdi_usb_open_dev).
  UsbPort(FtdiContext context, FoundDevice found);
  // Cancels the pending transfers and ends the event thread, then closes.
  ~UsbPort();
  UsbPort(const UsbPort &) = delete;
  UsbPort &operator=(const UsbPort &) = delete;

  // Keeps the bulk IN transfers pending from now on.
  FT_STATUS StartReading();
  FT_STATUS Reset();
  FT_STATUS SetLatencyTimer(UCHAR milliseconds);
  FT_STATUS SetTransferSizes(ULONG inSize, ULONG outSize);
  FT_STATUS SetTimeouts(ULONG readMs, ULONG writeMs);
  FT_STATUS SetDataCharacteristics(UCHAR wordLength, UCHAR stopBits, UCHAR parity);
  FT_STATUS GetModemStatus(ULONG *modemStatus);
  FT_STATUS GetDeviceInfo(FT_DEVICE *type, DWORD *id, std::string &serialNumber, std::string &description);
  FT_STATUS SetFlowControl(USHORT flowControl);
  FT_STATUS SetBaudRate(ULONG baudRate);
  FT_STATUS Purge(ULONG mask);
  FT_STATUS Read(void *buffer, DWORD count, DWORD *bytesRead);
  FT_STATUS Write(const void *buffer, DWORD count, DWORD *bytesWritten);
  FT_STATUS GetStatus(DWORD *rxQueue, DWORD *txQueue, DWORD *eventStatus);

private:
  // Runs a request that empties the chip's receive side (a purge, a reset)
  // with the pending transfers ended first and the queue emptied after it,
  // so that nothing the chip sent before it is read after it.
  FT_STATUS WithReceiveEmptied(const std::function<int()> &request);
  // Whole packets: a buffer that ends inside a packet overflows when the
  // chip sends it full.
  std::size_t WholePackets(std::size_t bytes) const;

  FtdiContext context_;
  FoundDevice found_;
  UsbReceiver receiver_;
  std::unique_ptr<UsbInTransfers> in_;
  std::size_t transferSize_;
  ULONG readTimeoutMs_ = 0;
  ULONG writeTimeoutMs_ = 0;
};

} // namespace kvl::driver
