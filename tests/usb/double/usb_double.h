// A simulated FTDI chip at the libusb boundary. The shared library that holds
// it defines the libusb-1.0 calls that libftdi1 and the usb backend make, and
// is linked into a test ahead of libusb, so that the real libftdi1 code runs
// on top of it. It does what the chip does with what libftdi1 sends: the
// vendor control requests, bulk IN with the two status bytes at the head of
// every packet, bulk OUT to a peer whose answers come back through bulk IN,
// and the kernel driver's detaching and attaching. It records every request.
//
// Bulk IN behaves as the chip does: a full packet goes out as soon as the
// chip holds its worth of data, anything less (if only the two status bytes)
// when the latency timer runs out, a period after the last packet. A short
// packet ends the transfer; a transfer whose time-out passes first ends with
// LIBUSB_ERROR_TIMEOUT and carries the packets it had received, as libusb
// reports it (a time-out of 0 is no limit). While no IN transfer is pending,
// nothing drains the chip: it holds what its receive buffer holds, and
// without flow control what comes next is lost (an overrun, told by bit 0x02
// of the next packet's second status byte).
//
// Asynchronous transfers are served at the chip, a millisecond at a time, as
// the host controller serves them while the program does other things. A
// transfer belongs to the libusb context of its device handle (the device
// came from libusb_get_device_list of that context; a null context is the
// default one), and only that context's event handling runs its callback:
// libusb_handle_events_timeout[_completed](ctx) on the thread that calls it,
// or a synchronous call on that context (below). A transfer the chip has
// ended is reaped: its cancel answers LIBUSB_ERROR_NOT_FOUND, and its
// callback comes all the same at the context's next event handling.
//
// Each context has libusb's event lock. The thread inside
// libusb_handle_events_* holds it while it waits for events; another thread
// that asks to handle the context's events meanwhile waits until a callback
// has run, the lock is free, or its time is up. The synchronous calls
// (libusb_control_transfer, libusb_bulk_transfer, the string descriptors)
// handle their context's events while they wait for their own transfer, as
// libusb's do: once, when no other thread holds the lock, and at each
// millisecond of a wait (bulk OUT on a timed line, or against a chip that
// takes no more), so that a callback that falls due then runs on the calling
// thread. A synchronous call that waits and finds the lock held queues for
// it; the holder hands it over when it returns from handling events (libusb
// wakes its event waiters then), before the event thread takes it again,
// and the synchronous call keeps it until it returns.
//
// Each time the test's clock steps, AwaitEventHandling waits until every
// context with pending transfers has had its events handled at the new
// time, so that the program's event threads keep pace with the virtual
// clock; a context whose lock the stepping thread holds is handled by that
// thread itself after its step, and one whose holder is stepping too after
// that thread's step.
#pragma once

#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace kvl::usbdouble {

using Bytes = std::vector<std::uint8_t>;

enum class ChipModel { FT232R, FT232H, FT2232H };

struct ChipDescription {
  ChipModel model = ChipModel::FT232H;
  std::string manufacturer = "FTDI";
  std::string product = "KVL-5140 Vibration Analyzer";
  std::string serial = "KV000001";
};

// What stands behind one port's serial line.
class Peer {
public:
  virtual ~Peer() = default;
  virtual void FromHost(std::span<const std::uint8_t> bytes) = 0;
  // Everything the peer has sent since the last call.
  virtual Bytes ToHost() = 0;
};

// Where the chip waits and reads the time: tests give it the project's time seam.
class Timing {
public:
  virtual ~Timing() = default;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
  virtual std::chrono::steady_clock::time_point Now() = 0;
};

// A control request that the chip refuses: the first one with this request
// code (and wValue, when given) after `skip` others that match is answered
// with `error`.
struct ControlFault {
  std::uint8_t request = 0;
  std::optional<std::uint16_t> value;
  int skip = 0;
  int error = LIBUSB_ERROR_PIPE; // the chip stalls the request
};

enum class Flow { None, RtsCts, DtrDsr, XonXoff };

// One port's settings as the chip decoded them from the requests it received.
struct PortState {
  std::uint32_t baudRate = 9600; // the rate the chip runs at, from the divisor
  Flow flow = Flow::None;
  std::uint8_t latencyMs = 16;
  std::uint8_t dataBits = 8;
  std::uint8_t parity = 0;   // 0 none, 1 odd, 2 even, 3 mark, 4 space
  std::uint8_t stopBits = 0; // 0 one, 1 one and a half, 2 two
  bool dtr = false;
  bool rts = false;
  int resets = 0;
  int rxPurges = 0; // the chip's data waiting for the host, dropped
  int txPurges = 0; // the host's data waiting for the line, dropped
  bool kernelDriver = true;
  bool claimed = false;
};

// One thing the chip saw, in order. kind: "open", "close", "claim",
// "release", "detach", "attach", "auto-detach", "set-configuration",
// "control", "bulk-in", "bulk-out"; port is the interface (0 = A), -1 when it
// concerns the whole device.
struct Event {
  std::string kind;
  int port = -1;
  std::uint8_t requestType = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0; // for bulk IN: the line status bytes of its packets, or-ed
  std::uint16_t index = 0;
  int length = 0;        // bytes asked for or offered
  int transferred = 0;   // bytes moved
  unsigned timeoutMs = 0;
  int result = 0;        // libusb's return value
  std::string Describe() const;
};

class Chip {
public:
  virtual ~Chip() = default;
  virtual const ChipDescription &Description() const = 0;
  virtual int Ports() const = 0;

  virtual void SetPeer(int port, std::shared_ptr<Peer> peer) = 0;
  virtual void SetCts(bool asserted) = 0;
  // Bytes the chip has received on its line and holds for the host (beyond
  // what its receive buffer bounds).
  virtual void QueueToHost(int port, std::span<const std::uint8_t> bytes) = 0;
  // The chip stops answering bulk IN: each transfer waits its time-out.
  virtual void StallIn(bool stalled) = 0;
  // The chip sends at least this many more data bytes to the host, then
  // stalls as StallIn(true) does: after the packet that reaches the count,
  // in the middle of a transfer when that packet is a full one.
  virtual void StallInAfter(std::size_t bytes) = 0;
  // The serial line runs at the rate the chip decoded from its divisor: each
  // byte takes 10 bit times (start, 8 data, stop) to cross it, to the host and
  // from it. Off (the default), bytes cross at once.
  virtual void SetLineTiming(bool timed) = 0;
  virtual void FailControl(ControlFault fault) = 0;
  // The chip takes at most this many more bytes of bulk OUT, then lets each
  // transfer wait its time-out; unset takes everything.
  virtual void LimitOut(std::optional<std::size_t> bytes) = 0;
  // libusb_open answers this error, as LIBUSB_ERROR_ACCESS for a user
  // without the right to the device; LIBUSB_SUCCESS opens it again.
  virtual void RefuseOpen(int error) = 0;
  // Another program has claimed the chip's ports: claiming one answers
  // LIBUSB_ERROR_BUSY, whatever holds the kernel's driver.
  virtual void HoldElsewhere(bool held) = 0;
  // The device goes away: every call on it answers LIBUSB_ERROR_NO_DEVICE.
  virtual void Unplug() = 0;

  virtual PortState State(int port) const = 0;
  virtual std::vector<Event> Events() const = 0;
  // Forgets the events and the callback threads.
  virtual void ClearEvents() = 0;
  // The bytes the host sent to a port, in order.
  virtual Bytes Sent(int port) const = 0;
  // How many bytes the chip still holds for the host.
  virtual std::size_t Waiting(int port) const = 0;
  // How many bytes from the line the chip lost, its buffer full.
  virtual std::size_t Dropped(int port) const = 0;
  // The thread that ran the callback of each asynchronous transfer of a
  // port, in the order the callbacks ran.
  virtual std::vector<std::thread::id> CallbackThreads(int port) const = 0;
};

// Attaches a chip to the simulated bus; it stays until ClearBus.
Chip &AttachChip(ChipDescription description);
// Removes every chip, context and handle (between tests).
void ClearBus();
// Null restores real sleeping.
void SetTiming(Timing *timing);
// Handles and contexts the code under test opened and did not close.
int OpenHandles();
int OpenContexts();
// Transfers that asked to wait without a limit on a chip that never answers.
int UnboundedWaits();
// Asynchronous transfers submitted whose callback has not run yet.
int PendingTransfers();
// The program stalls: event handling delivers no callback for this long
// (the chip keeps serving the pending transfers meanwhile).
void StallEventHandling(std::chrono::milliseconds duration);
// For the clock's step observer: returns once every context with pending
// asynchronous transfers has had its events handled at the current time
// (see above), at once when none is pending.
void AwaitEventHandling();
// Steps for which no event handler came, though transfers were pending.
int UnhandledSteps();
// When the double last invoked the callback of a bulk IN transfer that
// carried data (more than its status bytes), on the steady clock whatever
// timing is installed: where a benchmark starts the hand-off to a read.
std::chrono::steady_clock::time_point LastDataCallback();

} // namespace kvl::usbdouble
