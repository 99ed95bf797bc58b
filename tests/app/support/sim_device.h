// The simulated collector installed in-process for a test, behind a
// decorated backend that can make the driver fail; and test images as
// resources of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "sim/sim_backend.h"
#include "tests/app/support/decorated_backend.h"

namespace kvl::test {

class ScopedSimDevice {
public:
  explicit ScopedSimDevice(sim::CollectorConfig config = {}, sim::BridgeOptions options = {});
  ~ScopedSimDevice();
  ScopedSimDevice(const ScopedSimDevice &) = delete;
  ScopedSimDevice &operator=(const ScopedSimDevice &) = delete;

  // What the collector received and holds, read under its lock.
  std::vector<sim::RequestRecord> Requests();
  // The requests as the log describes them, from the first'th on (a count of
  // Requests() taken earlier gives what came since).
  std::vector<std::string> RequestLog(std::size_t first = 0);
  std::vector<std::uint8_t> File(const std::string &name);

  std::shared_ptr<sim::SimState> state;
  DecoratedBackend *backend = nullptr;

private:
  std::unique_ptr<driver::Backend> previous_;
};

// Deterministic bytes registered as a resource for the object's lifetime;
// a later resource of the same name and type hides an earlier one.
class ScopedImage {
public:
  ScopedImage(std::size_t size, const char *name, const char *type);
  ~ScopedImage();
  ScopedImage(const ScopedImage &) = delete;
  ScopedImage &operator=(const ScopedImage &) = delete;
  const std::vector<std::uint8_t> &Bytes() const { return bytes_; }

private:
  std::vector<std::uint8_t> bytes_;
  resources::Entry entry_{};
};

} // namespace kvl::test
