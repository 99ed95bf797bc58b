#include "platform/usb/usb_port.h"

#include <algorithm>
#include <limits>

#include "platform/deadline.h"

namespace kvl::driver {

FT_DEVICE D2xxDeviceType(ftdi_chip_type type) {
  switch (type) {
  case TYPE_AM:
    return FT_DEVICE_AM;
  case TYPE_BM:
    return FT_DEVICE_BM;
  case TYPE_2232C:
    return FT_DEVICE_2232C;
  case TYPE_R:
    return FT_DEVICE_232R;
  case TYPE_2232H:
    return FT_DEVICE_2232H;
  case TYPE_4232H:
    return FT_DEVICE_4232H;
  case TYPE_232H:
    return FT_DEVICE_232H;
  case TYPE_230X:
    return FT_DEVICE_X_SERIES;
  default:
    return FT_DEVICE_UNKNOWN;
  }
}

ULONG D2xxModemStatus(unsigned short polled) {
  // The chip's first status byte carries the modem lines in bits 4 to 7 (its
  // low nibble is reserved), the second byte the line status.
  constexpr ULONG kModemLines = 0x00F0;
  constexpr ULONG kLineStatus = 0xFF00;
  return polled & (kModemLines | kLineStatus);
}

UsbPort::UsbPort(FtdiContext context, FoundDevice found)
    : context_(std::move(context)), found_(std::move(found)), receiver_(context_->max_packet_size),
      // libftdi reads with a transfer of its own that ends only when it has
      // the count or the chip sends nothing, and drops what it had copied
      // when a transfer fails; the bulk IN transfers are ours for that.
      in_(std::make_unique<UsbInTransfers>(context_->usb_ctx, context_->usb_dev,
                                           static_cast<unsigned char>(context_->out_ep), receiver_)),
      transferSize_(WholePackets(context_->readbuffer_chunksize)) {
  found_.device = nullptr; // the listing that held it is gone
}

UsbPort::~UsbPort() {
  in_.reset(); // no transfer may be pending when the handle closes
  ftdi_usb_close(context_.get());
}

std::size_t UsbPort::WholePackets(std::size_t bytes) const {
  const std::size_t packet = std::max(1U, context_->max_packet_size);
  return std::max<std::size_t>(1, bytes / packet) * packet;
}

FT_STATUS UsbPort::StartReading() { return in_->Start(transferSize_); }

FT_STATUS UsbPort::WithReceiveEmptied(const std::function<int()> &request) {
  in_->Stop();
  const int result = request();
  receiver_.Clear();
  const FT_STATUS restarted = in_->Start(transferSize_);
  return result != 0 ? FT_IO_ERROR : restarted;
}

FT_STATUS UsbPort::Reset() {
  return WithReceiveEmptied([&] { return ftdi_usb_reset(context_.get()); });
}

FT_STATUS UsbPort::SetLatencyTimer(UCHAR milliseconds) {
  if (milliseconds == 0)
    return FT_INVALID_PARAMETER;
  return ftdi_set_latency_timer(context_.get(), milliseconds) == 0 ? FT_OK : FT_IO_ERROR;
}

FT_STATUS UsbPort::SetTransferSizes(ULONG inSize, ULONG outSize) {
  if (inSize == 0 || outSize == 0)
    return FT_INVALID_PARAMETER;
  if (ftdi_write_data_set_chunksize(context_.get(), outSize) != 0)
    return FT_IO_ERROR;
  // The pending transfers end, with what they carried, and start again at the new size.
  transferSize_ = WholePackets(inSize);
  in_->Stop();
  return in_->Start(transferSize_);
}

FT_STATUS UsbPort::SetTimeouts(ULONG readMs, ULONG writeMs) {
  readTimeoutMs_ = readMs;
  writeTimeoutMs_ = writeMs;
  return FT_OK;
}

FT_STATUS UsbPort::SetDataCharacteristics(UCHAR wordLength, UCHAR stopBits, UCHAR parity) {
  if (!FT_ValidDataCharacteristics(wordLength, stopBits, parity))
    return FT_INVALID_PARAMETER;
  const auto bits = static_cast<ftdi_bits_type>(wordLength);
  const ftdi_stopbits_type stop = stopBits == FT_STOP_BITS_1 ? STOP_BIT_1 : STOP_BIT_2;
  const auto parityType = static_cast<ftdi_parity_type>(parity);
  return ftdi_set_line_property(context_.get(), bits, stop, parityType) == 0 ? FT_OK : FT_IO_ERROR;
}

FT_STATUS UsbPort::GetModemStatus(ULONG *modemStatus) {
  unsigned short polled = 0;
  if (ftdi_poll_modem_status(context_.get(), &polled) != 0)
    return FT_IO_ERROR;
  *modemStatus = D2xxModemStatus(polled);
  return FT_OK;
}

FT_STATUS UsbPort::GetDeviceInfo(FT_DEVICE *type, DWORD *id, std::string &serialNumber, std::string &description) {
  *type = D2xxDeviceType(context_->type);
  *id = found_.id;
  serialNumber = found_.serialNumber;
  description = found_.description;
  return FT_OK;
}

FT_STATUS UsbPort::SetFlowControl(USHORT flowControl) {
  int mode = 0;
  if (flowControl == FT_FLOW_NONE)
    mode = SIO_DISABLE_FLOW_CTRL;
  else if (flowControl == FT_FLOW_RTS_CTS)
    mode = SIO_RTS_CTS_HS;
  else
    return FT_INVALID_PARAMETER;
  return ftdi_setflowctrl(context_.get(), mode) == 0 ? FT_OK : FT_IO_ERROR;
}

FT_STATUS UsbPort::SetBaudRate(ULONG baudRate) {
  if (baudRate == 0 || baudRate > static_cast<ULONG>(std::numeric_limits<int>::max()))
    return FT_INVALID_BAUD_RATE;
  // libftdi answers -1 for a rate the chip cannot make within its tolerance.
  const int result = ftdi_set_baudrate(context_.get(), static_cast<int>(baudRate));
  if (result == -1)
    return FT_INVALID_BAUD_RATE;
  return result == 0 ? FT_OK : FT_IO_ERROR;
}

FT_STATUS UsbPort::Purge(ULONG mask) {
  const bool rx = (mask & FT_PURGE_RX) != 0;
  const bool tx = (mask & FT_PURGE_TX) != 0;
  if (rx)
    return WithReceiveEmptied(
        [&] { return tx ? ftdi_tcioflush(context_.get()) : ftdi_tciflush(context_.get()); });
  if (tx)
    return ftdi_tcoflush(context_.get()) == 0 ? FT_OK : FT_IO_ERROR;
  return FT_OK;
}

FT_STATUS UsbPort::Read(void *buffer, DWORD count, DWORD *bytesRead) {
  return receiver_.Read(buffer, count, readTimeoutMs_, bytesRead);
}

FT_STATUS UsbPort::Write(const void *buffer, DWORD count, DWORD *bytesWritten) {
  *bytesWritten = 0;
  // libftdi's own write loop is this one, but it drops the count of a
  // transfer that its time-out cut short; libusb's call keeps it, so a
  // write that times out reports what the chip took.
  auto *bytes = static_cast<unsigned char *>(const_cast<void *>(buffer));
  const std::size_t chunk = std::max(1U, context_->writebuffer_chunksize);
  const Deadline deadline(writeTimeoutMs_);
  FT_STATUS status = FT_OK;
  DWORD done = 0;
  while (done < count) {
    const int left = deadline.RemainingMs();
    if (left == 0)
      break; // the write time-out passed: D2XX reports the short count with FT_OK
    const int size = static_cast<int>(std::min<std::size_t>(chunk, count - done));
    int moved = 0;
    const int result = libusb_bulk_transfer(context_->usb_dev, static_cast<unsigned char>(context_->in_ep),
                                            bytes + done, size, &moved, left < 0 ? 0U : static_cast<unsigned>(left));
    done += static_cast<DWORD>(std::max(0, moved));
    if (result == LIBUSB_ERROR_TIMEOUT)
      break;
    if (result != 0) {
      status = FT_IO_ERROR;
      break;
    }
  }
  *bytesWritten = done;
  return status;
}

FT_STATUS UsbPort::GetStatus(DWORD *rxQueue, DWORD *txQueue, DWORD *eventStatus) {
  if (const FT_STATUS status = receiver_.Queued(rxQueue); status != FT_OK)
    return status;
  *txQueue = 0; // writes are synchronous: nothing waits on the host side
  *eventStatus = 0;
  return FT_OK;
}

} // namespace kvl::driver
