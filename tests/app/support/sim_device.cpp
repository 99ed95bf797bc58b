/*
 * Installs the simulated collector for a test's lifetime, with a decorated backend in front of it,
 * and puts the previous driver backend back on destruction. Requests and files are read from the
 * simulator under its mutex. ScopedImage fills a buffer with pseudo-random bytes seeded from its
 * size and registers them as a resource until it is destroyed.
 */
#include "tests/app/support/sim_device.h"

#include <mutex>

namespace kvl::test {

ScopedSimDevice::ScopedSimDevice(sim::CollectorConfig config, sim::BridgeOptions options)
    : state(std::make_shared<sim::SimState>(std::move(config), std::move(options))) {
  auto decorated = std::make_unique<DecoratedBackend>(sim::MakeSimBackend(state));
  // Taken before the move, since decorated is empty once InstallBackend has it.
  backend = decorated.get();
  previous_ = driver::InstallBackend(std::move(decorated));
}

ScopedSimDevice::~ScopedSimDevice() { driver::InstallBackend(std::move(previous_)); }

std::vector<sim::RequestRecord> ScopedSimDevice::Requests() {
  std::lock_guard lock(state->mutex);
  return state->collector.Requests();
}

std::vector<std::string> ScopedSimDevice::RequestLog(std::size_t first) {
  // Requests() takes and releases the lock itself, so the descriptions are built from a copy
  // without holding it.
  const std::vector<sim::RequestRecord> records = Requests();
  std::vector<std::string> log;
  for (std::size_t i = first; i < records.size(); ++i)
    log.push_back(sim::Describe(records[i]));
  return log;
}

std::vector<std::uint8_t> ScopedSimDevice::File(const std::string &name) {
  std::lock_guard lock(state->mutex);
  return state->collector.FileBytes(name);
}

ScopedImage::ScopedImage(std::size_t size, const char *name, const char *type) : bytes_(size) {
  // Seeding with the size gives images of different sizes different bytes, while one size always
  // gives the same bytes.
  std::uint32_t x = 0x5140u + static_cast<std::uint32_t>(size);
  for (std::uint8_t &b : bytes_) {
    x = x * 1664525u + 1013904223u;
    // Each byte is the top eight bits of the state after a linear congruential step, since the low
    // bits of such a recurrence repeat with short periods.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  entry_ = resources::Entry{name, type, bytes_.data(), bytes_.size()};
  resources::AddResource(&entry_);
}

ScopedImage::~ScopedImage() { resources::RemoveResource(&entry_); }

} // namespace kvl::test
