#include "tests/usb/support/usb_bus.h"

#include <mutex>

namespace kvl::test {

void CollectorPeer::FromHost(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(state_->mutex);
  state_->collector.Receive(bytes);
}

usbdouble::Bytes CollectorPeer::ToHost() {
  std::lock_guard lock(state_->mutex);
  return state_->collector.Output().TakeAll();
}

void SeamTiming::Sleep(std::chrono::milliseconds duration) {
  timing::Sleep(static_cast<std::uint32_t>(duration.count()));
}

ScopedUsbBus::ScopedUsbBus() { usbdouble::SetTiming(&timing_); }

ScopedUsbBus::~ScopedUsbBus() {
  usbdouble::SetTiming(nullptr);
  usbdouble::ClearBus();
}

usbdouble::Chip &ScopedUsbBus::Attach(usbdouble::ChipSpec spec) { return usbdouble::AttachChip(std::move(spec)); }

usbdouble::Chip &ScopedUsbBus::AttachCollector(usbdouble::ChipSpec spec, std::shared_ptr<sim::SimState> state) {
  usbdouble::Chip &chip = Attach(std::move(spec));
  chip.SetPeer(0, std::make_shared<CollectorPeer>(std::move(state)));
  return chip;
}

std::vector<usbdouble::Event> ControlRequests(const usbdouble::Chip &chip, std::uint8_t request) {
  std::vector<usbdouble::Event> found;
  for (const usbdouble::Event &event : chip.Events())
    if (event.kind == "control" && event.request == request)
      found.push_back(event);
  return found;
}

ScopedUsbBackend::ScopedUsbBackend() : previous_(driver::InstallBackend(driver::MakeUsbBackend())) {}
ScopedUsbBackend::~ScopedUsbBackend() { driver::InstallBackend(std::move(previous_)); }

} // namespace kvl::test
