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

ScopedUsbBackend::ScopedUsbBackend() : previous_(driver::InstallBackend(driver::MakeUsbBackend())) {}
ScopedUsbBackend::~ScopedUsbBackend() { driver::InstallBackend(std::move(previous_)); }

} // namespace kvl::test
