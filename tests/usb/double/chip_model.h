// Inside the double: the bus with its one lock, and the chip model that the
// libusb entry points drive. Every member below runs with the bus lock held;
// a wait hands the lock back while it sleeps.
#pragma once

#include <libusb.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/usb/double/usb_double.h"

namespace kvl::usbdouble::detail {

using Lock = std::unique_lock<std::mutex>;
using TimePoint = std::chrono::steady_clock::time_point;

std::mutex &BusMutex();
// Sleeps on the installed timing with the lock released.
void Wait(Lock &lock, unsigned milliseconds);
// The installed timing's time.
TimePoint Now();
// A time-out of 0 is libusb's "no limit"; against a chip that never answers
// the double ends such a wait after this long and counts it.
inline constexpr unsigned kUnboundedWaitCapMs = 60'000;
void CountUnboundedWait();
// How a synchronous call waits: with the lock handed back, and its
// context's events handled as libusb's synchronous calls handle them.
using SyncWait = std::function<void(unsigned milliseconds)>;

// One asynchronous bulk IN transfer pending at the chip, as it was submitted.
struct InTransfer {
  libusb_transfer *transfer = nullptr;
  const libusb_context *context = nullptr; // whose event handling delivers it
  int port = 0;
  unsigned char *buffer = nullptr;
  std::size_t length = 0;
  std::size_t at = 0; // bytes received, status bytes included
  TimePoint submitted{};
  unsigned timeoutMs = 0; // 0: no limit
  bool cancelled = false;
  std::optional<libusb_transfer_status> end;
};
using InTransferPtr = std::shared_ptr<InTransfer>;

class ChipImpl : public Chip {
public:
  explicit ChipImpl(ChipDescription description);

  // The test's controls (they take the bus lock).
  const ChipDescription &Description() const override { return description_; }
  int Ports() const override { return static_cast<int>(ports_.size()); }
  void SetPeer(int port, std::shared_ptr<Peer> peer) override;
  void SetCts(bool asserted) override;
  void QueueToHost(int port, std::span<const std::uint8_t> bytes) override;
  void StallIn(bool stalled) override;
  void StallInAfter(std::size_t bytes) override;
  void SetLineTiming(bool timed) override;
  void FailControl(ControlFault fault) override;
  void LimitOut(std::optional<std::size_t> bytes) override;
  void RefuseOpen(int error) override;
  void HoldElsewhere(bool held) override;
  void Unplug() override;
  PortState State(int port) const override;
  std::vector<Event> Events() const override;
  void ClearEvents() override;
  Bytes Sent(int port) const override;
  std::size_t Waiting(int port) const override;
  std::size_t Dropped(int port) const override;
  std::vector<std::thread::id> CallbackThreads(int port) const override;

  // For the libusb entry points, with the lock held.
  bool Present() const { return present_; }
  int OpenRefusal() const { return openRefusal_; }
  bool HeldElsewhere() const { return heldElsewhere_; }
  libusb_device_descriptor Descriptor() const;
  int PacketSize() const;
  int Speed() const;
  std::optional<std::string> String(std::uint8_t index) const;
  PortState &Port(int port) { return ports_.at(static_cast<std::size_t>(port)).state; }
  bool ValidPort(int port) const { return port >= 0 && port < Ports(); }
  void Record(Event event) { events_.push_back(std::move(event)); }

  int Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
              unsigned char *data, std::uint16_t length, unsigned timeoutMs);
  int BulkOut(int port, const unsigned char *data, int length, int *transferred, unsigned timeoutMs,
              const SyncWait &wait);
  // An asynchronous bulk IN transfer of a context joins its port's pending ones.
  void Submit(int port, libusb_transfer *transfer, const libusb_context *context);
  // Marks a pending transfer cancelled; false when it is not pending, the
  // chip having ended it by now.
  bool Cancel(const libusb_transfer *transfer);
  // Runs the chip up to `now`: a millisecond at a time while an IN transfer
  // is pending, at once otherwise (nothing drains the chip meanwhile).
  void CatchUp(TimePoint now);
  // Adds the context's asynchronous transfers that have ended to `into`, in
  // the order they ended, and notes the calling thread as the one that runs
  // their callbacks. Other contexts' stay for their own event handling.
  void TakeEnded(const libusb_context *context, std::deque<InTransferPtr> &into);

private:
  struct PortImpl {
    PortState state;
    std::deque<std::uint8_t> onLine; // sent by the peer, still crossing the serial line
    TimePoint lineFrom{};            // when the first byte on the line began to cross it
    std::deque<std::uint8_t> toHost; // in the chip, for bulk IN
    std::optional<TimePoint> lastPacket; // when the chip last sent the host a packet
    std::chrono::nanoseconds outOwed{0}; // line time of bulk OUT not yet waited (below 1 ms)
    Bytes sent;
    std::shared_ptr<Peer> peer;
    std::deque<InTransferPtr> inFlight; // bulk IN pending at the chip, oldest first
    std::optional<TimePoint> processed; // the chip has run up to here
    std::size_t dropped = 0;            // lost in overruns
    bool overrun = false;               // to be told in the next packet's status
    std::vector<std::thread::id> callbackThreads; // that ran its transfers' callbacks
  };

  int PortOfIndex(std::uint16_t index) const;
  std::size_t ReceiveBuffer() const;
  // Puts what the peer has sent on the line.
  void Listen(PortImpl &port, TimePoint now);
  // Takes what the peer has sent and lets the line carry it into the chip.
  // Unless an IN transfer drained the chip since the last time, the chip
  // holds no more than its receive buffer: without flow control the rest is
  // lost, with RTS/CTS it waits on the line.
  void Pump(PortImpl &port, TimePoint now, bool drained);
  // Sends the pending transfers what the chip has for them at `now`.
  void Serve(PortImpl &port, TimePoint now);
  // Pump and Serve at `now`.
  void Touch(PortImpl &port, TimePoint now);
  void EndFirst(PortImpl &port, libusb_transfer_status status);
  // Ends the first pending transfer when it is cancelled or the chip is gone.
  bool EndIfCancelledOrGone(PortImpl &port);
  std::chrono::nanoseconds LineTime(const PortImpl &port, std::size_t bytes) const;
  std::optional<int> ControlFaultFor(std::uint8_t request, std::uint16_t value);
  std::uint8_t ModemStatusByte() const;
  int VendorOut(std::uint8_t request, std::uint16_t value, std::uint16_t index);
  int VendorIn(std::uint8_t request, std::uint16_t index, unsigned char *data, std::uint16_t length);
  // Sends the host the next packet if the chip has one to send now: at most
  // `room` bytes with its status bytes. The packet's data count, or none.
  std::optional<std::size_t> NextPacket(PortImpl &port, unsigned char *data, std::size_t room, TimePoint now);

  ChipDescription description_;
  std::vector<PortImpl> ports_;
  bool present_ = true;
  int openRefusal_ = LIBUSB_SUCCESS;
  bool heldElsewhere_ = false;
  bool cts_ = false;
  bool stalledIn_ = false;
  std::optional<std::size_t> stallAfter_;
  bool lineTiming_ = false;
  std::vector<ControlFault> controlFaults_;
  std::optional<std::size_t> outLeft_;
  std::vector<Event> events_;
  std::deque<InTransferPtr> ended_;
};

// The rate a chip runs at for the divisor that wValue and wIndex carry.
std::uint32_t DecodeBaudRate(ChipModel model, std::uint16_t value, std::uint16_t index);

} // namespace kvl::usbdouble::detail
