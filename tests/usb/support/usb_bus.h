// The simulated FTDI chips of the libusb double for one test: the chips see
// the time seam, and a chip's port can have the simulated collector behind
// its serial line.
#pragma once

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

// The chips wait on the project's time seam, so a test's virtual clock runs
// their latency periods and time-outs.
class SeamTiming : public usbdouble::Timing {
public:
  void Sleep(std::chrono::milliseconds duration) override;
};

class ScopedUsbBus {
public:
  ScopedUsbBus();
  ~ScopedUsbBus();
  ScopedUsbBus(const ScopedUsbBus &) = delete;
  ScopedUsbBus &operator=(const ScopedUsbBus &) = delete;

  usbdouble::Chip &Attach(usbdouble::ChipDescription description);
  // A chip with a collector behind its first port.
  usbdouble::Chip &AttachCollector(usbdouble::ChipDescription description, std::shared_ptr<sim::SimState> state);

private:
  SeamTiming timing_;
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
