// Feeds arbitrary device answers through the exchange and every evaluator
// state: the identification requests, the write transfer, the read-back and
// the download's sequence of the three transfers, with the trace and the dump
// open. The first input byte picks the road and the image; the rest is the device's side of
// the conversation, one chunk per request sent (fuzz/replay_backend.h: a chunk
// is raw bytes, or an answer that the backend frames with a good CRC).
//
// The trace "log_file.txt" and the dump "tx_dump" are written into the
// working directory: run the target in a scratch directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/replay_backend.h"
#include "link/connection.h"
#include "link/errors.h"
#include "platform/resources.h"
#include "platform/time_seam.h"

namespace {

// The images, all zeros so that a read-back can match. The large one is one
// full block and a short one, so that a write and a read-back run through
// several states; the small one is shorter than the first block a device may
// send back, so that block 1 can reach past its end.
constexpr std::size_t kLargeImageSize = 32748 + 100;
constexpr std::size_t kSmallImageSize = 16;
constexpr int kMaxSteps = 40;
constexpr std::uint32_t kSwap = 5;
constexpr std::uint32_t kKernel = 0;

enum Road : std::uint8_t { kIdent, kGinfRest, kWrite, kRead, kDownload, kRoads };
// The road byte's bit that binds the small image.
constexpr std::uint8_t kSmallImage = 0x80;

TBasicTransBuffer &FuzzBuffer(bool small) {
  static const std::vector<std::uint8_t> zeros(kLargeImageSize, 0);
  static const kvl::resources::Entry large{"FUZZLARGE", "LOADBIN", zeros.data(), kLargeImageSize};
  static const kvl::resources::Entry smallEntry{"FUZZSMALL", "LOADBIN", zeros.data(), kSmallImageSize};
  static TResReadTransBuffer *buffers[2] = {};
  if (buffers[0] == nullptr) {
    kvl::resources::AddResource(&large);
    kvl::resources::AddResource(&smallEntry);
    buffers[0] = new TResReadTransBuffer("FUZZLARGE", "LOADBIN");
    buffers[1] = new TResReadTransBuffer("FUZZSMALL", "LOADBIN");
  }
  return *buffers[small ? 1 : 0];
}

// What holds after every step, whatever the device said.
void CheckInvariants(TKVL5140Connection &connection) {
  const bool doneButBusy = connection.Done && !connection.IsIdle();
  const bool doneWithError = connection.Done && connection.ErrorFlag;
  if (doneButBusy || doneWithError || connection.Buffer->GetPosition() > connection.Buffer->GetSize())
    std::abort();
}

void ReadTexts(TKVL5140Connection &connection) {
  std::string texts = connection.ModelText();
  texts += connection.SerialText();
  texts += connection.CollectorVersionText();
  texts += connection.FirmwareVersionText();
  (void)connection.FirmwareMajor();
}

// Steps the started transfer to its end; true when it ended with Done.
bool StepUntilIdle(TKVL5140Connection &connection, const kvl::fuzz::ReplayBackend &device) {
  for (int step = 0; step < kMaxSteps && !connection.IsIdle() && !device.Exhausted(); ++step) {
    connection.Step();
    CheckInvariants(connection);
  }
  try {
    connection.CheckError();
  } catch (const TKVL5140ConnError &) {
    return false;
  }
  return connection.Done;
}

bool Write(TKVL5140Connection &connection, const kvl::fuzz::ReplayBackend &device) {
  std::string err;
  connection.StartWriteRequest(kSwap, err);
  CheckInvariants(connection);
  return StepUntilIdle(connection, device);
}

bool Read(TKVL5140Connection &connection, const kvl::fuzz::ReplayBackend &device) {
  std::string err;
  connection.StartReadRequest(kSwap, err);
  CheckInvariants(connection);
  return StepUntilIdle(connection, device);
}

void Drive(TKVL5140Connection &connection, const kvl::fuzz::ReplayBackend &device, std::uint8_t road) {
  switch ((road & ~kSmallImage) % kRoads) {
  case kIdent:
    connection.ReadDevInfo();
    ReadTexts(connection);
    break;
  case kGinfRest:
    connection.ReadGinf();
    ReadTexts(connection);
    connection.SendRest();
    break;
  case kWrite:
    Write(connection, device);
    break;
  case kRead:
    Read(connection, device);
    break;
  default: { // the download: "swap" written and read back, then the request for "kernel"
    std::string err;
    if (Write(connection, device) && Read(connection, device))
      connection.StartWriteRequest(kKernel, err);
    break;
  }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1)
    return 0;
  kvl::fuzz::ScopedReplayDevice replay(data + 1, size - 1);
  TKVL5140Connection connection;
  connection.Open();
  connection.Bind(&FuzzBuffer((data[0] & kSmallImage) != 0));
  connection.SetLogging(true, true);
  try {
    Drive(connection, replay.device(), data[0]);
  } catch (const TKVL5140ConnError &) {
  } catch (const TBufferError &) {
  }
  return 0;
}
