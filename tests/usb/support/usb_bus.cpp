/*
 * Supplies the test support for the USB double. CollectorPeer and SteadyLine are peers behind a
 * chip's line: one passes bytes to and from the simulated collector under its lock, the other
 * produces a numbered byte sequence paced by elapsed time. SeamTiming routes the chips' sleeps and
 * clock reads through the time seam. ScopedUsbBus and ScopedUsbBackend install this timing and the
 * usb backend for one test, and undo both when they are destroyed.
 */
#include "tests/usb/support/usb_bus.h"

#include <algorithm>
#include <mutex>

namespace kvl::test {

void CollectorPeer::FromHost(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(state_->mutex);
  state_->collector.Receive(bytes);
}

usbdouble::Bytes CollectorPeer::ToHost() {
  std::lock_guard lock(state_->mutex);
  state_->collector.Advance(timing::Now()); // a collector that talks on its own
  return state_->collector.Output().TakeAll();
}

SteadyLine::SteadyLine(std::size_t bytes, timing::Milliseconds period)
    : bytes_(bytes), period_(period), start_(timing::Now()) {}

usbdouble::Bytes SteadyLine::ToHost() {
  // Counts whole periods since construction: with 16 bytes per 1 ms and 5.7 ms elapsed, 5 periods
  // give a due of 80.
  const auto due = static_cast<std::size_t>((timing::Now() - start_) / period_) * bytes_;
  usbdouble::Bytes said;
  // Only bytes not yet sent are returned, so a second call within the same period returns nothing.
  for (std::size_t n = sent_; n < due; ++n)
    said.push_back(ByteAt(n));
  sent_ = std::max<std::size_t>(sent_, due);
  return said;
}

// An empty span counts as a prefix.
bool SteadyLine::IsPrefix(std::span<const std::uint8_t> bytes) {
  for (std::size_t n = 0; n < bytes.size(); ++n)
    if (bytes[n] != ByteAt(n))
      return false;
  return true;
}

std::size_t SteadyLine::Sent() const { return sent_; }

void SeamTiming::Sleep(std::chrono::milliseconds duration) {
  timing::Sleep(static_cast<std::uint32_t>(duration.count()));
}

ScopedUsbBus::ScopedUsbBus() { usbdouble::SetTiming(&timing_); }

ScopedUsbBus::ScopedUsbBus(timing::VirtualClock &clock) : ScopedUsbBus() {
  clock_ = &clock;
  // Each step of the virtual clock blocks until the double has handled the new time.
  clock.SetStepObserver([] { usbdouble::AwaitEventHandling(); });
}

ScopedUsbBus::~ScopedUsbBus() {
  // The observer is removed before the bus is cleared, so the clock no longer calls into the
  // double once it is gone.
  if (clock_)
    clock_->SetStepObserver(nullptr);
  usbdouble::SetTiming(nullptr);
  usbdouble::ClearBus();
}

usbdouble::Chip &ScopedUsbBus::Attach(usbdouble::ChipDescription description) { return usbdouble::AttachChip(std::move(description)); }

usbdouble::Chip &ScopedUsbBus::AttachCollector(usbdouble::ChipDescription description, std::shared_ptr<sim::SimState> state) {
  usbdouble::Chip &chip = Attach(std::move(description));
  chip.SetPeer(0, std::make_shared<CollectorPeer>(std::move(state)));
  return chip;
}

std::vector<std::string> RequestLog(sim::SimState &state) {
  std::lock_guard lock(state.mutex);
  std::vector<std::string> log;
  for (const sim::RequestRecord &record : state.collector.Requests())
    log.push_back(sim::Describe(record));
  return log;
}

// The backend that was installed before is kept and put back by the destructor.
ScopedUsbBackend::ScopedUsbBackend() : previous_(driver::InstallBackend(driver::MakeUsbBackend())) {}
ScopedUsbBackend::~ScopedUsbBackend() { driver::InstallBackend(std::move(previous_)); }

} // namespace kvl::test
