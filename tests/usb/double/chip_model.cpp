/*
 * Simulates one USB serial chip for the libusb double: vendor control requests become per-port
 * settings, bytes from a test peer cross a modelled serial line into a bounded receive buffer, and
 * pending asynchronous bulk IN transfers are filled with packets that each start with two status
 * bytes. Bulk OUT hands bytes straight to the peer, with optional pacing by line time. CatchUp
 * moves the chip's time forward in one-millisecond steps while an IN transfer is pending, and
 * ended transfers wait in ended_ until TakeEnded collects them for their context. The test
 * controls take the bus lock themselves; the members the libusb entry points call expect the
 * caller to hold it already. Every control call and bulk transfer is recorded as an Event.
 */
#include "tests/usb/double/chip_model.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kvl::usbdouble {

// Formats the event by its kind into a fixed 160-character buffer, and snprintf truncates anything
// longer. Kinds other than control and bulk, such as the device-level open or claim events, print
// only their port and value.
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
// Second status byte, an idle line: transmitter holding register and
// transmitter empty; an overrun adds its bit.
constexpr std::uint8_t kLineIdle = 0x60, kLineOverrun = 0x02;
constexpr std::size_t kStatusBytes = 2;
constexpr std::chrono::milliseconds kStep{1};

// Fixed facts for each model. packetSize is the bulk packet size, and it includes the two status
// bytes that NextPacket puts at the head of each IN packet.
struct ModelFacts {
  std::uint16_t productId;
  std::uint16_t bcdDevice;
  int ports;
  int packetSize;
  int speed;
  std::size_t receiveBuffer; // a port's bytes from the line, held for the host
};

// Any model not listed explicitly gets the FT232H facts through the default case.
ModelFacts FactsOf(ChipModel model) {
  switch (model) {
  case ChipModel::FT232R:
    return {0x6001, 0x0600, 1, 64, LIBUSB_SPEED_FULL, 256};
  case ChipModel::FT2232H:
    return {0x6010, 0x0700, 2, 512, LIBUSB_SPEED_HIGH, 4096};
  case ChipModel::FT232H:
  default:
    return {0x6014, 0x0900, 1, 512, LIBUSB_SPEED_HIGH, 1024};
  }
}

// Turns the status a transfer ended with into the error code that its bulk-in event records, so a
// completed transfer records 0.
int ResultOf(libusb_transfer_status status) {
  switch (status) {
  case LIBUSB_TRANSFER_COMPLETED:
    return 0;
  case LIBUSB_TRANSFER_TIMED_OUT:
    return LIBUSB_ERROR_TIMEOUT;
  case LIBUSB_TRANSFER_CANCELLED:
    return LIBUSB_ERROR_INTERRUPTED;
  case LIBUSB_TRANSFER_STALL:
    return LIBUSB_ERROR_PIPE;
  case LIBUSB_TRANSFER_NO_DEVICE:
    return LIBUSB_ERROR_NO_DEVICE;
  case LIBUSB_TRANSFER_OVERFLOW:
    return LIBUSB_ERROR_OVERFLOW;
  case LIBUSB_TRANSFER_ERROR:
  default:
    return LIBUSB_ERROR_IO;
  }
}

} // namespace

// Worked example for FT232R with index 0 and value 26: integer is 26 and code is 0, so eighths is
// 208, and (24,000,000 + 104) / 208 gives 115,385. The result is the nearest whole rate.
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
  // The two top bits of value are the low bits of the code and fractionHigh is bit 2. The
  // resulting code, 0 to 7, indexes the table of eighths.
  const unsigned code = (value >> 14) | (fractionHigh << 2);
  static constexpr unsigned kEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
  const std::uint64_t base = fastClock ? 12'000'000 : 3'000'000;
  if (code == 0 && integer == 0)
    return static_cast<std::uint32_t>(base);
  // Integer 1 with no fraction gives two thirds of the base, which is 2,000,000 on the 3 MHz base.
  if (code == 0 && integer == 1)
    return static_cast<std::uint32_t>(base * 2 / 3);
  const std::uint64_t eighths = std::uint64_t{integer} * 8 + kEighths[code];
  return static_cast<std::uint32_t>((base * 8 + eighths / 2) / eighths);
}

// The port count comes from the model and each PortImpl starts in its default state. Later control
// calls check ports against this size.
ChipImpl::ChipImpl(ChipDescription description) : description_(std::move(description)) {
  ports_.resize(static_cast<std::size_t>(FactsOf(description_.model).ports));
}

// The string indices 1 to 3 match the ones that String() answers. The control endpoint's packet
// size is 64 at high speed and 8 otherwise.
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
std::size_t ChipImpl::ReceiveBuffer() const { return FactsOf(description_.model).receiveBuffer; }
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

// at() throws std::out_of_range for a port the chip lacks, and this holds for every test control
// that takes a port.
void ChipImpl::SetPeer(int port, std::shared_ptr<Peer> peer) {
  std::lock_guard lock(BusMutex());
  ports_.at(static_cast<std::size_t>(port)).peer = std::move(peer);
}

void ChipImpl::SetCts(bool asserted) {
  std::lock_guard lock(BusMutex());
  cts_ = asserted;
}

// The bytes go straight into the chip's buffer, past the line and past Pump's receive-buffer cap.
// A buffer filled beyond its size leaves Pump no room for anything new.
void ChipImpl::QueueToHost(int port, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(BusMutex());
  auto &queue = ports_.at(static_cast<std::size_t>(port)).toHost;
  queue.insert(queue.end(), bytes.begin(), bytes.end());
}

// This also disarms any StallInAfter countdown, so StallIn(false) resumes IN traffic for good.
void ChipImpl::StallIn(bool stalled) {
  std::lock_guard lock(BusMutex());
  stalledIn_ = stalled;
  stallAfter_.reset();
}

// NextPacket counts down only data bytes. A count of 0 stalls the endpoint after the next packet
// is sent, even an empty one.
void ChipImpl::StallInAfter(std::size_t bytes) {
  std::lock_guard lock(BusMutex());
  stallAfter_ = bytes;
}

void ChipImpl::SetLineTiming(bool timed) {
  std::lock_guard lock(BusMutex());
  lineTiming_ = timed;
}

// Faults are kept in the order they were added, and ControlFaultFor uses each one once.
void ChipImpl::FailControl(ControlFault fault) {
  std::lock_guard lock(BusMutex());
  controlFaults_.push_back(fault);
}

// A single budget shared by the bulk OUT calls of every port. nullopt means there is no limit.
void ChipImpl::LimitOut(std::optional<std::size_t> bytes) {
  std::lock_guard lock(BusMutex());
  outLeft_ = bytes;
}

void ChipImpl::RefuseOpen(int error) {
  std::lock_guard lock(BusMutex());
  openRefusal_ = error;
}

void ChipImpl::HoldElsewhere(bool held) {
  std::lock_guard lock(BusMutex());
  heldElsewhere_ = held;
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

// This also forgets which threads ran callbacks, so CallbackThreads only covers what happened
// after the clear.
void ChipImpl::ClearEvents() {
  std::lock_guard lock(BusMutex());
  events_.clear();
  for (PortImpl &port : ports_)
    port.callbackThreads.clear();
}

std::vector<std::thread::id> ChipImpl::CallbackThreads(int port) const {
  std::lock_guard lock(BusMutex());
  return ports_.at(static_cast<std::size_t>(port)).callbackThreads;
}

Bytes ChipImpl::Sent(int port) const {
  std::lock_guard lock(BusMutex());
  return ports_.at(static_cast<std::size_t>(port)).sent;
}

std::size_t ChipImpl::Waiting(int port) const {
  std::lock_guard lock(BusMutex());
  return ports_.at(static_cast<std::size_t>(port)).toHost.size();
}

std::size_t ChipImpl::Dropped(int port) const {
  std::lock_guard lock(BusMutex());
  return ports_.at(static_cast<std::size_t>(port)).dropped;
}

// The index is not checked here; Control rejects the result afterwards. On FT2232H, index 0x0002
// gives port 1 (B), and 0x0003 gives port 2, which Control answers with a stall.
int ChipImpl::PortOfIndex(std::uint16_t index) const {
  // A one-port chip has no port field; on the others the low byte counts from 1 (A).
  if (Ports() == 1)
    return 0;
  const int named = index & 0xFF;
  return named == 0 ? 0 : named - 1;
}

// Counts ten bit times per byte whatever data, parity and stop settings are stored. At 115,200
// baud one byte takes 86,805 ns. A rate of 0 is treated as 1.
std::chrono::nanoseconds ChipImpl::LineTime(const PortImpl &port, std::size_t bytes) const {
  // At least a nanosecond, whatever rate a divisor decodes to.
  constexpr std::uint64_t kBitsPerByte = 10, kNanosecondsPerSecond = 1'000'000'000;
  const std::uint64_t time = bytes * kBitsPerByte * kNanosecondsPerSecond / std::max(1U, port.state.baudRate);
  // The one-nanosecond floor keeps Pump from dividing by zero when it divides by LineTime(port,
  // 1).
  return std::chrono::nanoseconds(std::max<std::uint64_t>(time, bytes == 0 ? 0 : 1));
}

// Takes everything the peer has produced so far. The start time is reset only when the line was
// empty, so bytes queued behind earlier ones keep the earlier start.
void ChipImpl::Listen(PortImpl &port, TimePoint now) {
  if (!port.peer)
    return;
  const Bytes said = port.peer->ToHost();
  if (port.onLine.empty())
    port.lineFrom = now; // an idle line starts carrying at once
  port.onLine.insert(port.onLine.end(), said.begin(), said.end());
}

void ChipImpl::Pump(PortImpl &port, TimePoint now, bool drained) {
  Listen(port, now);
  std::size_t crossed = port.onLine.size();
  if (lineTiming_ && crossed != 0) {
    const auto elapsed = std::max(std::chrono::nanoseconds(0), now - port.lineFrom);
    // Only bytes whose whole time has passed count as crossed. At 115,200 baud with 200 µs elapsed
    // and 3 bytes on the line, 2 bytes cross.
    crossed = std::min<std::size_t>(crossed, static_cast<std::size_t>(elapsed / LineTime(port, 1)));
    // lineFrom moves forward by exactly the time of the crossed bytes, so a byte that is partly
    // across carries its progress into the next call.
    port.lineFrom += std::chrono::duration_cast<TimePoint::duration>(LineTime(port, crossed));
  }
  std::size_t kept = crossed;
  // Saturating subtraction, so a buffer already over its size gives 0 room instead of wrapping
  // around.
  const std::size_t room = ReceiveBuffer() - std::min(ReceiveBuffer(), port.toHost.size());
  // drained means an unstalled IN transfer is pending, and then the cap is skipped because the
  // chip is taken to empty as fast as it fills.
  if (!drained && kept > room) {
    kept = room;
    if (port.state.flow == Flow::RtsCts) {
      crossed = room; // the chip holds RTS back: the rest waits on the line
      port.lineFrom = now;
    } else {
      // Without RTS/CTS the excess is lost, and overrun is set so that the next packet's status
      // reports it.
      port.dropped += crossed - room;
      port.overrun = true;
    }
  }
  port.toHost.insert(port.toHost.end(), port.onLine.begin(), port.onLine.begin() + static_cast<std::ptrdiff_t>(kept));
  // Everything that crossed leaves the line, including what was dropped, while only kept bytes
  // reach the buffer.
  port.onLine.erase(port.onLine.begin(), port.onLine.begin() + static_cast<std::ptrdiff_t>(crossed));
}

// A fault matches by request, and also by value when it has one. When a matching fault still has
// skips left, the call passes and no later fault is tried. With skip 1, the first matching call
// passes, the second fails, and the fault is then removed.
std::optional<int> ChipImpl::ControlFaultFor(std::uint8_t request, std::uint16_t value) {
  for (auto fault = controlFaults_.begin(); fault != controlFaults_.end(); ++fault) {
    if (fault->request != request || (fault->value && *fault->value != value))
      continue;
    if (fault->skip-- > 0)
      return std::nullopt;
    const int error = fault->error;
    controlFaults_.erase(fault);
    return error;
  }
  return std::nullopt;
}

std::uint8_t ChipImpl::ModemStatusByte() const {
  return static_cast<std::uint8_t>(kStatusAlways | (cts_ ? kStatusCts : 0));
}

// Checks run in a fixed order: an unplugged chip first, then the port, then injected faults, and
// only then the request itself, so a failed or faulted call changes no state. The time-out is only
// recorded and never waited on.
int ChipImpl::Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                      unsigned char *data, std::uint16_t length, unsigned timeoutMs) {
  Event event{"control", PortOfIndex(index), requestType, request, value, index, length, 0, timeoutMs, 0};
  if (!present_)
    event.result = LIBUSB_ERROR_NO_DEVICE;
  else if (!ValidPort(event.port))
    event.result = LIBUSB_ERROR_PIPE;
  else if (const std::optional<int> refused = ControlFaultFor(request, value))
    event.result = *refused;
  else if (requestType == kVendorOut)
    event.result = VendorOut(request, value, index);
  else if (requestType == kVendorIn)
    event.result = VendorIn(request, index, data, length);
  else
    event.result = LIBUSB_ERROR_PIPE; // the chip stalls what it does not know
  // A positive result is the number of bytes VendorIn wrote, and any error records 0 transferred.
  event.transferred = std::max(0, event.result);
  Record(event);
  return event.result;
}

int ChipImpl::VendorOut(std::uint8_t request, std::uint16_t value, std::uint16_t index) {
  PortImpl &port = ports_[static_cast<std::size_t>(PortOfIndex(index))];
  PortState &s = port.state;
  switch (request) {
  case kReset:
    // A reset and an RX purge both empty the chip's buffer but leave bytes that are still on the
    // line.
    if (value == kResetSio) {
      ++s.resets;
      port.toHost.clear();
    } else if (value == kPurgeRx) {
      ++s.rxPurges;
      port.toHost.clear();
    } else if (value == kPurgeTx) {
      // This only counts, because the model holds no transmit bytes to discard.
      ++s.txPurges;
    } else {
      return LIBUSB_ERROR_PIPE;
    }
    return 0;
  case kModemCtrl: {
    // The high byte selects which lines the low byte sets: bit 0 is DTR and bit 1 is RTS. 0x0101
    // sets DTR and leaves RTS as it was, and 0x0200 clears RTS.
    const unsigned mask = value >> 8;
    if (mask & 1U)
      s.dtr = (value & 1U) != 0;
    if (mask & 2U)
      s.rts = (value & 2U) != 0;
    return 0;
  }
  case kFlowCtrl: {
    const unsigned mode = index >> 8;
    // The lowest mode bit that is set wins. Only RtsCts changes how Pump behaves.
    s.flow = mode & 1U ? Flow::RtsCts : mode & 2U ? Flow::DtrDsr : mode & 4U ? Flow::XonXoff : Flow::None;
    return 0;
  }
  case kBaudRate:
    s.baudRate = DecodeBaudRate(description_.model, value, index);
    return 0;
  case kData:
    // These settings are stored for the test but play no part in the line time.
    s.dataBits = static_cast<std::uint8_t>(value & 0xFF);
    s.parity = static_cast<std::uint8_t>((value >> 8) & 0x7);
    s.stopBits = static_cast<std::uint8_t>((value >> 11) & 0x3);
    return 0;
  case kSetLatency:
    // A latency of zero is refused with a stall and the previous value stays.
    if ((value & 0xFF) == 0)
      return LIBUSB_ERROR_PIPE;
    s.latencyMs = static_cast<std::uint8_t>(value & 0xFF);
    return 0;
  case kEventChar:
  case kErrorChar:
  // Accepted but with no effect on the model.
  case kBitMode:
    return 0;
  default:
    return LIBUSB_ERROR_PIPE;
  }
}

int ChipImpl::VendorIn(std::uint8_t request, std::uint16_t index, unsigned char *data, std::uint16_t length) {
  const PortState &s = ports_[static_cast<std::size_t>(PortOfIndex(index))].state;
  // A buffer shorter than two bytes gets a stall. An overrun is reported only in IN packets, never
  // here.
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

std::optional<std::size_t> ChipImpl::NextPacket(PortImpl &port, unsigned char *data, std::size_t room,
                                                TimePoint now) {
  const std::size_t fullData = static_cast<std::size_t>(PacketSize()) - kStatusBytes;
  // fits is the number of data bytes that fit in both one packet and the space left in the
  // transfer.
  const std::size_t fits = std::min(fullData, room - kStatusBytes);
  const std::size_t ready = port.toHost.size();
  // The latency timer works as follows: a packet that would not be full is held until latencyMs
  // has passed since the last packet, and the very first packet goes out at once. When the timer
  // has run out and nothing is ready, the packet carries only the status bytes.
  const bool latencyRanOut =
      !port.lastPacket || now - *port.lastPacket >= std::chrono::milliseconds(port.state.latencyMs);
  if (ready < fits && !latencyRanOut)
    return std::nullopt;
  const std::size_t n = std::min(ready, fits);
  data[0] = ModemStatusByte();
  // The overrun bit is reported in one packet only and then cleared.
  data[1] = static_cast<std::uint8_t>(kLineIdle | (port.overrun ? kLineOverrun : 0));
  port.overrun = false;
  std::copy_n(port.toHost.begin(), n, data + kStatusBytes);
  port.toHost.erase(port.toHost.begin(), port.toHost.begin() + static_cast<std::ptrdiff_t>(n));
  port.lastPacket = now;
  // The countdown drops by the data bytes just sent, and when it reaches zero the IN endpoint
  // stalls before the next packet.
  if (stallAfter_) {
    *stallAfter_ -= std::min(n, *stallAfter_);
    if (*stallAfter_ == 0) {
      stallAfter_.reset();
      stalledIn_ = true;
    }
  }
  return n;
}

void ChipImpl::EndFirst(PortImpl &port, libusb_transfer_status status) {
  const InTransferPtr transfer = port.inFlight.front();
  port.inFlight.pop_front();
  transfer->end = status;
  const int index = static_cast<int>(&port - ports_.data());
  std::uint16_t lineStatus = 0;
  // Every packet before the last one is full, so stepping by PacketSize lands on each packet's
  // line-status byte. The OR means an overrun in any packet shows in the event's value.
  for (std::size_t at = 0; at + kStatusBytes <= transfer->at; at += static_cast<std::size_t>(PacketSize()))
    lineStatus |= transfer->buffer[at + 1];
  Record({"bulk-in", index, 0, 0, lineStatus, 0, static_cast<int>(transfer->length), static_cast<int>(transfer->at),
          transfer->timeoutMs, ResultOf(status)});
  // The callback does not run here: the transfer waits in ended_ until its context handles events.
  ended_.push_back(transfer);
}

bool ChipImpl::EndIfCancelledOrGone(PortImpl &port) {
  // Only the front transfer is examined, so a cancelled transfer queued behind a live one ends
  // only when it reaches the front.
  if (port.inFlight.empty() || (present_ && !port.inFlight.front()->cancelled))
    return false;
  EndFirst(port, present_ ? LIBUSB_TRANSFER_CANCELLED : LIBUSB_TRANSFER_NO_DEVICE);
  return true;
}

void ChipImpl::Serve(PortImpl &port, TimePoint now) {
  const std::size_t fullData = static_cast<std::size_t>(PacketSize()) - kStatusBytes;
  while (!port.inFlight.empty()) {
    if (EndIfCancelledOrGone(port))
      continue;
    InTransfer &transfer = *port.inFlight.front();
    // The time-out counts from submission and is checked before the stall, so a stalled endpoint
    // still times out its transfers.
    if (transfer.timeoutMs != 0 && now - transfer.submitted >= std::chrono::milliseconds(transfer.timeoutMs)) {
      EndFirst(port, LIBUSB_TRANSFER_TIMED_OUT);
      continue;
    }
    // While stalled, the transfer stays pending and is not ended.
    if (stalledIn_)
      return;
    const std::optional<std::size_t> n =
        NextPacket(port, transfer.buffer + transfer.at, transfer.length - transfer.at, now);
    if (!n)
      return;
    transfer.at += kStatusBytes + *n;
    // With FT232R's 62 data bytes per packet, a 128-byte transfer completes after two full packets
    // (at is 128, and 130 > 128). A 130-byte transfer instead waits for a third packet with no
    // data.
    if (*n < fullData || transfer.at + kStatusBytes > transfer.length)
      EndFirst(port, LIBUSB_TRANSFER_COMPLETED); // a short packet, or the transfer is full
  }
}

// Without an IN transfer, or with IN stalled, the receive-buffer cap applies.
void ChipImpl::Touch(PortImpl &port, TimePoint now) {
  Pump(port, now, !port.inFlight.empty() && !stalledIn_);
  Serve(port, now);
}

void ChipImpl::CatchUp(TimePoint now) {
  // The chip sends packets only at the steps, so that what the host gets
  // depends on the time, not on when an event handler looked.
  for (PortImpl &port : ports_) {
    if (!port.processed)
      port.processed = now;
    // With a transfer pending, processed at t and now at t+3.5 ms, this runs three steps at t+1,
    // t+2 and t+3 and keeps the 0.5 ms for the next call. If the transfer ends partway through,
    // the rest of the time is covered by the single Pump below.
    while (!port.inFlight.empty() && *port.processed + kStep <= now) {
      *port.processed += kStep;
      Touch(port, *port.processed);
    }
    if (port.inFlight.empty()) {
      // With nothing pending, the clock jumps to now and the cap applies in one go.
      port.processed = now;
      Pump(port, now, false);
    }
    // A cancel and an unplugged chip end transfers at once.
    while (EndIfCancelledOrGone(port)) {
    }
  }
}

void ChipImpl::Submit(int port, libusb_transfer *transfer, const libusb_context *context) {
  const TimePoint now = Now();
  // The chip is caught up first so the time already passed is simulated without the new transfer.
  CatchUp(now); // the time until now had one transfer fewer
  auto pending = std::make_shared<InTransfer>();
  pending->transfer = transfer;
  pending->context = context;
  pending->port = port;
  // The chip writes packets directly into the caller's buffer for as long as the transfer is
  // pending.
  pending->buffer = transfer->buffer;
  pending->length = static_cast<std::size_t>(std::max(0, transfer->length));
  pending->submitted = now;
  pending->timeoutMs = transfer->timeout;
  // Served from the next step on: the chip sees a new transfer at the
  // bus's next frame, a millisecond at most.
  ports_[static_cast<std::size_t>(port)].inFlight.push_back(std::move(pending));
}

// Cancel only marks the transfer; it ends at the next EndIfCancelledOrGone. It returns false when
// the transfer is already marked or already ended, for example when the CatchUp below has just
// ended it.
bool ChipImpl::Cancel(const libusb_transfer *transfer) {
  // A transfer that the chip has ended by now is complete at the host
  // controller: libusb reaps it a little before its callback runs (on the
  // real clock up to a millisecond later, at the event handler's next look),
  // and from then on its cancel answers LIBUSB_ERROR_NOT_FOUND while the
  // callback comes all the same.
  CatchUp(Now());
  for (PortImpl &port : ports_)
    for (const InTransferPtr &pending : port.inFlight)
      if (pending->transfer == transfer && !pending->cancelled) {
        pending->cancelled = true;
        return true;
      }
  return false;
}

// Transfers ended for other contexts stay in ended_ in their order, and the collected ones keep
// the order in which they ended.
void ChipImpl::TakeEnded(const libusb_context *context, std::deque<InTransferPtr> &into) {
  const std::thread::id runner = std::this_thread::get_id();
  for (auto ended = ended_.begin(); ended != ended_.end();) {
    if ((*ended)->context != context) {
      ++ended;
      continue;
    }
    ports_[static_cast<std::size_t>((*ended)->port)].callbackThreads.push_back(runner);
    into.push_back(std::move(*ended));
    ended = ended_.erase(ended);
  }
}

int ChipImpl::BulkOut(int port, const unsigned char *data, int length, int *transferred, unsigned timeoutMs,
                      const SyncWait &wait) {
  Event event{"bulk-out", port, 0, 0, 0, 0, length, 0, timeoutMs, 0};
  *transferred = 0;
  PortImpl &p = ports_[static_cast<std::size_t>(port)];
  // A time-out of 0 uses the double's cap instead of waiting forever.
  const std::chrono::milliseconds limit(timeoutMs == 0 ? kUnboundedWaitCapMs : timeoutMs);
  const TimePoint start = Now();
  std::size_t accepted = static_cast<std::size_t>(length);
  if (outLeft_)
    accepted = std::min(accepted, *outLeft_);
  if (present_ && lineTiming_) {
    // The transfer completes once its bytes have crossed the line; the
    // bytes that its time-out leaves no time for stay with the host.
    const std::chrono::nanoseconds perByte = LineTime(p, 1);
    const std::chrono::nanoseconds room = std::max(std::chrono::nanoseconds(0), limit - p.outOwed);
    accepted = std::min<std::size_t>(accepted, static_cast<std::size_t>(room / perByte));
    p.outOwed += LineTime(p, accepted);
    const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(p.outOwed);
    // Only whole milliseconds are waited, and the rest, under 1 ms, carries into the port's next
    // bulk OUT.
    p.outOwed -= whole;
    if (whole.count() > 0)
      wait(static_cast<unsigned>(whole.count()));
  }
  // This check comes after the line wait, so a chip unplugged during the wait fails with nothing
  // transferred and nothing recorded as sent.
  if (!present_) {
    event.result = LIBUSB_ERROR_NO_DEVICE;
    Record(event);
    return event.result;
  }
  if (outLeft_)
    *outLeft_ -= accepted;
  p.sent.insert(p.sent.end(), data, data + accepted);
  if (p.peer) {
    p.peer->FromHost(std::span(data, accepted));
    Listen(p, Now()); // the answer starts on the line at once
  }
  *transferred = static_cast<int>(accepted);
  // A partial transfer waits out the rest of its time-out and then fails. With a budget of 0 and
  // no time-out, that wait lasts the full cap and is counted as an unbounded wait.
  if (accepted < static_cast<std::size_t>(length)) {
    if (timeoutMs == 0)
      CountUnboundedWait();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - start);
    if (waited < limit)
      wait(static_cast<unsigned>((limit - waited).count()));
    event.result = present_ ? LIBUSB_ERROR_TIMEOUT : LIBUSB_ERROR_NO_DEVICE;
  }
  event.transferred = *transferred;
  Record(event);
  return event.result;
}

} // namespace detail
} // namespace kvl::usbdouble
