// The simulated FTDI chips of the libusb double for one test: the chips see
// the time seam, and a chip's port can have the simulated collector behind
// its serial line.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/errors.h"
#include "platform/time_seam.h"
#include "sim/sim_backend.h"
#include "tests/usb/double/usb_double.h"

namespace kvl::test {

// The collector behind a chip's line; its answers come back through bulk IN.
class CollectorPeer : public usbdouble::Peer {
public:
  explicit CollectorPeer(std::shared_ptr<sim::SimState> state) : state_(std::move(state)) {}
  void FromHost(std::span<const std::uint8_t> bytes) override;
  usbdouble::Bytes ToHost() override;

private:
  std::shared_ptr<sim::SimState> state_;
};

// A line that never falls quiet: `bytes` every `period` from the peer's
// making on, a numbered sequence whose order a test can check.
class SteadyLine : public usbdouble::Peer {
public:
  SteadyLine(std::size_t bytes, timing::Milliseconds period);
  void FromHost(std::span<const std::uint8_t> /*bytes*/) override {}
  usbdouble::Bytes ToHost() override;
  // The n'th byte the line sends.
  static std::uint8_t ByteAt(std::size_t n) { return static_cast<std::uint8_t>(n % 251); }
  // Whether bytes are the line's first ones, in order.
  static bool IsPrefix(std::span<const std::uint8_t> bytes);
  std::size_t Sent() const;

private:
  const std::size_t bytes_;
  const timing::Milliseconds period_;
  const timing::TimePoint start_;
  std::atomic<std::size_t> sent_{0};
};

// The chips wait on the project's time seam, so a test's virtual clock runs
// their latency periods and time-outs.
class SeamTiming : public usbdouble::Timing {
public:
  void Sleep(std::chrono::milliseconds duration) override;
  std::chrono::steady_clock::time_point Now() override { return timing::Now(); }
};

class ScopedUsbBus {
public:
  // On the real clock.
  ScopedUsbBus();
  // On a test's clock: each of its steps waits until the ports' event
  // threads have handled the new time.
  explicit ScopedUsbBus(timing::VirtualClock &clock);
  ~ScopedUsbBus();
  ScopedUsbBus(const ScopedUsbBus &) = delete;
  ScopedUsbBus &operator=(const ScopedUsbBus &) = delete;

  usbdouble::Chip &Attach(usbdouble::ChipDescription description);
  // A chip with a collector behind its first port.
  usbdouble::Chip &AttachCollector(usbdouble::ChipDescription description, std::shared_ptr<sim::SimState> state);

private:
  SeamTiming timing_;
  timing::VirtualClock *clock_ = nullptr;
};

// The text of the link's exception that call throws, or "(nothing thrown)".
template <typename Call> std::string ThrownText(Call call) {
  try {
    call();
  } catch (const TKVL5140ConnError &error) {
    return error;
  }
  return "(nothing thrown)";
}

// What the collector received, described, read under its lock.
std::vector<std::string> RequestLog(sim::SimState &state);

// Installs the real usb backend for the object's lifetime.
class ScopedUsbBackend {
public:
  ScopedUsbBackend();
  ~ScopedUsbBackend();
  ScopedUsbBackend(const ScopedUsbBackend &) = delete;
  ScopedUsbBackend &operator=(const ScopedUsbBackend &) = delete;

private:
  std::unique_ptr<driver::Backend> previous_;
};

} // namespace kvl::test
