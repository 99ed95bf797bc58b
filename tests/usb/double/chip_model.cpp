#include "tests/usb/double/chip_model.h"

#include <algorithm>
#include <cstdio>

namespace kvl::usbdouble {

std::string Event::Describe() const {
  char text[160];
  if (kind == "control")
    std::snprintf(text, sizeof text, "control %02x %02x value=%04x index=%04x length=%d result=%d", requestType,
                  request, value, index, length, result);
  else if (kind == "bulk-in" || kind == "bulk-out")
    std::snprintf(text, sizeof text, "%s port=%d length=%d transferred=%d timeout=%u result=%d", kind.c_str(), port,
                  length, transferred, timeoutMs, result);
  else
    std::snprintf(text, sizeof text, "%s port=%d value=%u", kind.c_str(), port, value);
  return text;
}

namespace detail {
namespace {

// The chip's vendor requests (libftdi1's SIO_* numbers).
constexpr std::uint8_t kReset = 0x00, kModemCtrl = 0x01, kFlowCtrl = 0x02, kBaudRate = 0x03, kData = 0x04,
                       kPollModem = 0x05, kEventChar = 0x06, kErrorChar = 0x07, kSetLatency = 0x09,
                       kGetLatency = 0x0A, kBitMode = 0x0B;
constexpr std::uint16_t kResetSio = 0, kPurgeTx = 1, kPurgeRx = 2;
// Vendor requests to the device, host to device and device to host.
constexpr std::uint8_t kVendorOut = 0x40;
constexpr std::uint8_t kVendorIn = 0xC0;

// First status byte: bit 0 always set, the modem lines in bits 4 to 7.
constexpr std::uint8_t kStatusAlways = 0x01, kStatusCts = 0x10;
// Second status byte, an idle line: transmitter holding register and transmitter empty.
constexpr std::uint8_t kLineIdle = 0x60;
constexpr int kStatusBytes = 2;

struct ModelFacts {
  std::uint16_t productId;
  std::uint16_t bcdDevice;
  int ports;
  int packetSize;
  int speed;
};

ModelFacts FactsOf(ChipModel model) {
  switch (model) {
  case ChipModel::FT232R:
    return {0x6001, 0x0600, 1, 64, LIBUSB_SPEED_FULL};
  case ChipModel::FT2232H:
    return {0x6010, 0x0700, 2, 512, LIBUSB_SPEED_HIGH};
  case ChipModel::FT232H:
  default:
    return {0x6014, 0x0900, 1, 512, LIBUSB_SPEED_HIGH};
  }
}

} // namespace

std::uint32_t DecodeBaudRate(ChipModel model, std::uint16_t value, std::uint16_t index) {
  // The divisor counts eighths: 14 integer bits in wValue, a three-bit
  // sub-integer code in wValue's top bits and one more bit in wIndex (its
  // high byte on the H chips, whose low byte names the port; bit 9 there
  // selects the 120 MHz clock). Integer 0 and 1 with no fraction are the
  // chip's two fastest rates.
  const bool hChip = model != ChipModel::FT232R;
  const unsigned fractionHigh = hChip ? (index >> 8) & 1U : index & 1U;
  const bool fastClock = hChip && ((index >> 9) & 1U) != 0;
  const unsigned integer = value & 0x3FFFU;
  const unsigned code = (value >> 14) | (fractionHigh << 2);
  static constexpr unsigned kEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
  const std::uint64_t base = fastClock ? 12'000'000 : 3'000'000;
  if (code == 0 && integer == 0)
    return static_cast<std::uint32_t>(base);
  if (code == 0 && integer == 1)
    return static_cast<std::uint32_t>(base * 2 / 3);
  const std::uint64_t eighths = std::uint64_t{integer} * 8 + kEighths[code];
  return static_cast<std::uint32_t>((base * 8 + eighths / 2) / eighths);
}

ChipImpl::ChipImpl(ChipDescription description) : description_(std::move(description)) {
  ports_.resize(static_cast<std::size_t>(FactsOf(description_.model).ports));
}

libusb_device_descriptor ChipImpl::Descriptor() const {
  const ModelFacts facts = FactsOf(description_.model);
  libusb_device_descriptor d{};
  d.bLength = LIBUSB_DT_DEVICE_SIZE;
  d.bDescriptorType = LIBUSB_DT_DEVICE;
  d.bcdUSB = 0x0200;
  d.bMaxPacketSize0 = facts.speed == LIBUSB_SPEED_HIGH ? 64 : 8;
  d.idVendor = 0x0403;
  d.idProduct = facts.productId;
  d.bcdDevice = facts.bcdDevice;
  d.iManufacturer = 1;
  d.iProduct = 2;
  d.iSerialNumber = 3;
  d.bNumConfigurations = 1;
  return d;
}

int ChipImpl::PacketSize() const { return FactsOf(description_.model).packetSize; }
int ChipImpl::Speed() const { return FactsOf(description_.model).speed; }

std::optional<std::string> ChipImpl::String(std::uint8_t index) const {
  switch (index) {
  case 1:
    return description_.manufacturer;
  case 2:
    return description_.product;
  case 3:
    return description_.serial;
  default:
    return std::nullopt;
  }
}

void ChipImpl::SetPeer(int port, std::shared_ptr<Peer> peer) {
  std::lock_guard lock(BusMutex());
  ports_.at(static_cast<std::size_t>(port)).peer = std::move(peer);
}

void ChipImpl::SetCts(bool asserted) {
  std::lock_guard lock(BusMutex());
  cts_ = asserted;
}

void ChipImpl::QueueToHost(int port, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(BusMutex());
  auto &queue = ports_.at(static_cast<std::size_t>(port)).toHost;
  queue.insert(queue.end(), bytes.begin(), bytes.end());
}

void ChipImpl::StallIn(bool stalled) {
  std::lock_guard lock(BusMutex());
  stalledIn_ = stalled;
}

void ChipImpl::LimitOut(std::optional<std::size_t> bytes) {
  std::lock_guard lock(BusMutex());
  outLeft_ = bytes;
}

void ChipImpl::Unplug() {
  std::lock_guard lock(BusMutex());
  present_ = false;
}

PortState ChipImpl::State(int port) const {
  std::lock_guard lock(BusMutex());
  return ports_.at(static_cast<std::size_t>(port)).state;
}

std::vector<Event> ChipImpl::Events() const {
  std::lock_guard lock(BusMutex());
  return events_;
}

void ChipImpl::ClearEvents() {
  std::lock_guard lock(BusMutex());
  events_.clear();
}

Bytes ChipImpl::Sent(int port) const {
  std::lock_guard lock(BusMutex());
  return ports_.at(static_cast<std::size_t>(port)).sent;
}

std::size_t ChipImpl::Waiting(int port) const {
  std::lock_guard lock(BusMutex());
  return ports_.at(static_cast<std::size_t>(port)).toHost.size();
}

int ChipImpl::PortOfIndex(std::uint16_t index) const {
  // A one-port chip has no port field; on the others the low byte counts from 1 (A).
  if (Ports() == 1)
    return 0;
  const int named = index & 0xFF;
  return named == 0 ? 0 : named - 1;
}

void ChipImpl::TakeFromPeer(PortImpl &port) {
  if (!port.peer)
    return;
  const Bytes answer = port.peer->ToHost();
  port.toHost.insert(port.toHost.end(), answer.begin(), answer.end());
}

std::uint8_t ChipImpl::ModemStatusByte() const {
  return static_cast<std::uint8_t>(kStatusAlways | (cts_ ? kStatusCts : 0));
}

int ChipImpl::Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                      unsigned char *data, std::uint16_t length, unsigned timeoutMs) {
  Event event{"control", PortOfIndex(index), requestType, request, value, index, length, 0, timeoutMs, 0};
  if (!present_)
    event.result = LIBUSB_ERROR_NO_DEVICE;
  else if (!ValidPort(event.port))
    event.result = LIBUSB_ERROR_PIPE;
  else if (requestType == kVendorOut)
    event.result = VendorOut(request, value, index);
  else if (requestType == kVendorIn)
    event.result = VendorIn(request, index, data, length);
  else
    event.result = LIBUSB_ERROR_PIPE; // the chip stalls what it does not know
  event.transferred = std::max(0, event.result);
  Record(event);
  return event.result;
}

int ChipImpl::VendorOut(std::uint8_t request, std::uint16_t value, std::uint16_t index) {
  PortImpl &port = ports_[static_cast<std::size_t>(PortOfIndex(index))];
  PortState &s = port.state;
  switch (request) {
  case kReset:
    if (value == kResetSio) {
      ++s.resets;
      port.toHost.clear();
    } else if (value == kPurgeRx) {
      ++s.rxPurges;
      port.toHost.clear();
    } else if (value == kPurgeTx) {
      ++s.txPurges;
    } else {
      return LIBUSB_ERROR_PIPE;
    }
    return 0;
  case kModemCtrl: {
    const unsigned mask = value >> 8;
    if (mask & 1U)
      s.dtr = (value & 1U) != 0;
    if (mask & 2U)
      s.rts = (value & 2U) != 0;
    return 0;
  }
  case kFlowCtrl: {
    const unsigned mode = index >> 8;
    s.flow = mode & 1U ? Flow::RtsCts : mode & 2U ? Flow::DtrDsr : mode & 4U ? Flow::XonXoff : Flow::None;
    return 0;
  }
  case kBaudRate:
    s.baudRate = DecodeBaudRate(description_.model, value, index);
    return 0;
  case kData:
    s.dataBits = static_cast<std::uint8_t>(value & 0xFF);
    s.parity = static_cast<std::uint8_t>((value >> 8) & 0x7);
    s.stopBits = static_cast<std::uint8_t>((value >> 11) & 0x3);
    return 0;
  case kSetLatency:
    if ((value & 0xFF) == 0)
      return LIBUSB_ERROR_PIPE;
    s.latencyMs = static_cast<std::uint8_t>(value & 0xFF);
    return 0;
  case kEventChar:
  case kErrorChar:
  case kBitMode:
    return 0;
  default:
    return LIBUSB_ERROR_PIPE;
  }
}

int ChipImpl::VendorIn(std::uint8_t request, std::uint16_t index, unsigned char *data, std::uint16_t length) {
  const PortState &s = ports_[static_cast<std::size_t>(PortOfIndex(index))].state;
  if (request == kPollModem && length >= kStatusBytes) {
    data[0] = ModemStatusByte();
    data[1] = kLineIdle;
    return kStatusBytes;
  }
  if (request == kGetLatency && length >= 1) {
    data[0] = s.latencyMs;
    return 1;
  }
  return LIBUSB_ERROR_PIPE;
}

int ChipImpl::Packetize(PortImpl &port, unsigned char *data, int length) const {
  // Packets of the chip's size, each headed by the two status bytes; the
  // first short packet ends the transfer. Data that ends on a full packet is
  // followed by a status-only packet, as the chip sends at its latency timer.
  const std::size_t packet = static_cast<std::size_t>(PacketSize());
  const std::size_t room = static_cast<std::size_t>(length);
  std::size_t at = 0;
  while (at + kStatusBytes <= room) {
    const std::size_t n = std::min({packet - kStatusBytes, port.toHost.size(), room - at - kStatusBytes});
    data[at] = ModemStatusByte();
    data[at + 1] = kLineIdle;
    std::copy_n(port.toHost.begin(), n, data + at + kStatusBytes);
    port.toHost.erase(port.toHost.begin(), port.toHost.begin() + static_cast<std::ptrdiff_t>(n));
    at += kStatusBytes + n;
    if (n < packet - kStatusBytes)
      break;
  }
  return static_cast<int>(at);
}

int ChipImpl::BulkIn(Lock &lock, int port, unsigned char *data, int length, int *transferred, unsigned timeoutMs) {
  Event event{"bulk-in", port, 0, 0, 0, 0, length, 0, timeoutMs, 0};
  *transferred = 0;
  if (present_ && stalledIn_) {
    if (timeoutMs == 0)
      CountUnboundedWait();
    Wait(lock, timeoutMs == 0 ? kUnboundedWaitCapMs : timeoutMs);
    event.result = present_ ? LIBUSB_ERROR_TIMEOUT : LIBUSB_ERROR_NO_DEVICE;
    Record(event);
    return event.result;
  }
  if (present_ && length >= kStatusBytes) {
    PortImpl &p = ports_[static_cast<std::size_t>(port)];
    TakeFromPeer(p);
    if (p.toHost.empty()) {
      Wait(lock, p.state.latencyMs); // nothing to send: the latency timer runs out first
      TakeFromPeer(p);
    }
    if (present_)
      *transferred = Packetize(p, data, length);
  }
  event.result = !present_ ? LIBUSB_ERROR_NO_DEVICE : length < kStatusBytes ? LIBUSB_ERROR_OVERFLOW : 0;
  event.transferred = *transferred;
  Record(event);
  return event.result;
}

int ChipImpl::BulkOut(Lock &lock, int port, const unsigned char *data, int length, int *transferred,
                      unsigned timeoutMs) {
  Event event{"bulk-out", port, 0, 0, 0, 0, length, 0, timeoutMs, 0};
  *transferred = 0;
  if (!present_) {
    event.result = LIBUSB_ERROR_NO_DEVICE;
    Record(event);
    return event.result;
  }
  std::size_t accepted = static_cast<std::size_t>(length);
  if (outLeft_) {
    accepted = std::min(accepted, *outLeft_);
    *outLeft_ -= accepted;
  }
  PortImpl &p = ports_[static_cast<std::size_t>(port)];
  p.sent.insert(p.sent.end(), data, data + accepted);
  if (p.peer) {
    p.peer->FromHost(std::span(data, accepted));
    TakeFromPeer(p);
  }
  *transferred = static_cast<int>(accepted);
  if (accepted < static_cast<std::size_t>(length)) {
    if (timeoutMs == 0)
      CountUnboundedWait();
    Wait(lock, timeoutMs == 0 ? kUnboundedWaitCapMs : timeoutMs);
    event.result = present_ ? LIBUSB_ERROR_TIMEOUT : LIBUSB_ERROR_NO_DEVICE;
  }
  event.transferred = *transferred;
  Record(event);
  return event.result;
}

} // namespace detail
} // namespace kvl::usbdouble
