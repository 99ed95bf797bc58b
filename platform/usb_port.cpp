#include "platform/usb_port.h"

#include <algorithm>
#include <limits>

#include "platform/deadline.h"
#include "platform/time_seam.h"

namespace kvl::driver {
namespace {

// libftdi's own default for USB transfers; control requests (rate, flow,
// latency, modem status) keep it whatever a read set for its bulk transfers.
constexpr int kControlTimeoutMs = 5000;
// The chip answers every bulk IN within its latency timer (255 ms at most),
// if only with its two status bytes; a status query waits no longer than
// this for a chip that has stopped answering.
constexpr int kStatusPollTimeoutMs = 300;
// Pause between two polls that found nothing, so that a waiting read does not
// spin on the bus; the chip itself answers each poll within its latency timer.
constexpr std::uint32_t kEmptyPollPauseMs = 1;
// FT_GetStatus stops pulling from the chip beyond this much unread data,
// the bound of our queue (the chip and libusb then hold back the rest).
constexpr std::size_t kMaxQueuedBytes = 1 << 20;

} // namespace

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
    : context_(std::move(context)), found_(std::move(found)),
      scratch_(std::max(1U, context_->readbuffer_chunksize)) {
  found_.device = nullptr; // the listing that held it is gone
}

UsbPort::~UsbPort() { ftdi_usb_close(context_.get()); }

FT_STATUS UsbPort::Reset() {
  queue_.clear();
  return ftdi_usb_reset(context_.get()) == 0 ? FT_OK : FT_IO_ERROR;
}

FT_STATUS UsbPort::SetLatencyTimer(UCHAR milliseconds) {
  if (milliseconds == 0)
    return FT_INVALID_PARAMETER;
  return ftdi_set_latency_timer(context_.get(), milliseconds) == 0 ? FT_OK : FT_IO_ERROR;
}

FT_STATUS UsbPort::SetTransferSizes(ULONG inSize, ULONG outSize) {
  if (inSize == 0 || outSize == 0)
    return FT_INVALID_PARAMETER;
  if (ftdi_read_data_set_chunksize(context_.get(), inSize) != 0 ||
      ftdi_write_data_set_chunksize(context_.get(), outSize) != 0)
    return FT_IO_ERROR;
  // A poll asks for one of libftdi's chunks, whose size it may cap below ours.
  scratch_.resize(std::max(1U, context_->readbuffer_chunksize));
  return FT_OK;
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
  int result = 0;
  if (rx && tx)
    result = ftdi_tcioflush(context_.get());
  else if (rx)
    result = ftdi_tciflush(context_.get());
  else if (tx)
    result = ftdi_tcoflush(context_.get());
  if (rx)
    queue_.clear();
  return result == 0 ? FT_OK : FT_IO_ERROR;
}

FT_STATUS UsbPort::Pull(std::size_t most, int timeoutMs, std::size_t &received) {
  received = 0;
  const std::size_t size = std::min(most, scratch_.size());
  context_->usb_read_timeout = timeoutMs;
  const int n = ftdi_read_data(context_.get(), scratch_.data(), static_cast<int>(size));
  context_->usb_read_timeout = kControlTimeoutMs;
  // A chip that has not answered within the time-out has sent nothing.
  if (n == LIBUSB_ERROR_TIMEOUT)
    return FT_OK;
  if (n < 0)
    return FT_IO_ERROR;
  received = static_cast<std::size_t>(n);
  queue_.insert(queue_.end(), scratch_.begin(), scratch_.begin() + n);
  return FT_OK;
}

FT_STATUS UsbPort::Read(void *buffer, DWORD count, DWORD *bytesRead) {
  *bytesRead = 0;
  const Deadline deadline(readTimeoutMs_);
  while (queue_.size() < count) {
    // Each USB read waits no longer than the time-out has left (libusb's 0
    // is no limit, as is ours), and asks for no more than is missing, so
    // that libftdi returns as soon as the count is there.
    const int left = deadline.RemainingMs();
    if (left == 0)
      break;
    std::size_t received = 0;
    if (const FT_STATUS status = Pull(count - queue_.size(), left < 0 ? 0 : left, received); status != FT_OK)
      return status;
    if (received == 0 && !deadline.Expired())
      timing::Sleep(kEmptyPollPauseMs);
  }
  const std::size_t n = std::min<std::size_t>(count, queue_.size());
  std::copy_n(queue_.begin(), n, static_cast<std::uint8_t *>(buffer));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  *bytesRead = static_cast<DWORD>(n);
  return FT_OK;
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
  if (queue_.size() < kMaxQueuedBytes) {
    std::size_t received = 0;
    if (const FT_STATUS status = Pull(scratch_.size(), kStatusPollTimeoutMs, received); status != FT_OK)
      return status;
  }
  // libftdi keeps the tail of its last USB transfer that a read did not take.
  *rxQueue = static_cast<DWORD>(queue_.size() + context_->readbuffer_remaining);
  *txQueue = 0; // writes are synchronous: nothing waits on the host side
  *eventStatus = 0;
  return FT_OK;
}

} // namespace kvl::driver
