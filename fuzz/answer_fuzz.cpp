// Feeds arbitrary device answers through the exchange and every evaluator
// state: the identification requests, the write transfer and the read-back.
// The first input byte picks the road; the rest is the device's side of the
// conversation, one chunk per request sent.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/replay_backend.h"
#include "link/connection.h"
#include "link/errors.h"
#include "platform/resources.h"
#include "platform/time_seam.h"

namespace {

// One full block and a short one, so that a write and a read-back can run
// through several states. Zeros, so that a read-back can match.
constexpr std::size_t kImageSize = 32748 + 100;
constexpr int kMaxSteps = 40;

const std::vector<std::uint8_t> &Image() {
  static const std::vector<std::uint8_t> image(kImageSize, 0);
  return image;
}

TBasicTransBuffer &FuzzBuffer() {
  static const kvl::resources::Entry entry{"FUZZIMAGE", "LOADBIN", Image().data(), Image().size()};
  static TResReadTransBuffer *buffer = [] {
    kvl::resources::AddResource(&entry);
    return new TResReadTransBuffer("FUZZIMAGE", "LOADBIN");
  }();
  return *buffer;
}

void ReadTexts(TKVL5140Connection &connection) {
  std::string texts = connection.ModelText();
  texts += connection.SerialText();
  texts += connection.CollectorVersionText();
  texts += connection.FirmwareVersionText();
  (void)connection.FirmwareMajor();
}

void StepUntilIdle(TKVL5140Connection &connection, const kvl::fuzz::ReplayBackend &device) {
  for (int step = 0; step < kMaxSteps && !connection.IsIdle() && !device.Exhausted(); ++step)
    connection.Step();
  try {
    connection.CheckError();
  } catch (const TKVL5140ConnError &) {
  }
}

void Drive(TKVL5140Connection &connection, const kvl::fuzz::ReplayBackend &device, std::uint8_t road) {
  std::string err;
  switch (road % 4) {
  case 0:
    connection.ReadDevInfo();
    ReadTexts(connection);
    break;
  case 1:
    connection.ReadGinf();
    ReadTexts(connection);
    connection.SendRest();
    break;
  case 2:
    connection.StartWriteRequest(5, err);
    StepUntilIdle(connection, device);
    break;
  default:
    connection.StartReadRequest(5, err);
    StepUntilIdle(connection, device);
    break;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1)
    return 0;
  kvl::timing::ScopedVirtualClock clock;
  auto device = std::make_unique<kvl::fuzz::ReplayBackend>(data + 1, size - 1);
  const kvl::fuzz::ReplayBackend &deviceView = *device;
  auto previous = kvl::driver::InstallBackend(std::move(device));
  {
    TKVL5140Connection connection;
    connection.Open();
    connection.Bind(&FuzzBuffer());
    try {
      Drive(connection, deviceView, data[0]);
    } catch (const TKVL5140ConnError &) {
    } catch (const TBufferError &) {
    }
  }
  kvl::driver::InstallBackend(std::move(previous));
  return 0;
}
