// Feeds arbitrary console text through the console probe: the line reader
// with its prompt, escape sequences and time limit, the two queries with
// their scanning of numbers, and the whole probe after "REST". The first
// input byte picks the road (and, for the whole probe, the firmware major
// that chooses the query); the rest is the device's side, one chunk before
// the host says anything and one per write (fuzz/replay_backend.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/console_probe.h"
#include "fuzz/replay_backend.h"
#include "link/connection.h"

namespace {

enum Road : std::uint8_t { kLines, kStepping, kRevision, kProbe, kRoads };
// The most lines the road of the line reader reads; its input ends sooner.
constexpr int kMaxLines = 1000;
// The road byte's bit that gives the whole probe a firmware major of 2.
constexpr std::uint8_t kFirmwareTwo = 0x10;

// A line as the reader returns it: as long as it says, NUL-ended, within the buffer.
void CheckLine(const char (&line)[kConsoleLineSize], int length) {
  if (length < -1 || length >= kConsoleLineSize)
    std::abort();
  if (length >= 0 && std::strlen(line) > static_cast<std::size_t>(length))
    std::abort();
}

void ReadLines(FT_HANDLE handle) {
  char line[kConsoleLineSize];
  for (int lines = 0; lines < kMaxLines; ++lines) {
    const int length = ConsoleReadLine(handle, line);
    CheckLine(line, length);
    if (length <= 0)
      return;
    (void)StripEscapes(line);
  }
}

void Probe(std::uint8_t road) {
  TKVL5140Connection connection;
  connection.Open();
  connection.GinfValid = true;
  connection.Ginf.FirmwareVersion[0] = road & kFirmwareTwo ? 2 : 3;
  std::int32_t major = 0;
  std::int32_t minor = 0;
  const bool probed = ProbeCpuRevision(connection, major, minor);
  if (!probed && (major != -1 || minor != -1))
    std::abort();
}

void Drive(FT_HANDLE handle, std::uint8_t road) {
  std::int32_t major = -1;
  std::int32_t minor = -1;
  switch (road % kRoads) {
  case kLines:
    ReadLines(handle);
    break;
  case kStepping:
    if (ReadCpuStepping(handle, &major, &minor) != 0 && (major != 0 || minor != 0))
      std::abort();
    break;
  case kRevision:
    if (ReadCpuRev(handle, &major, &minor) != 0 && (major != 0 || minor != 0))
      std::abort();
    break;
  default:
    Probe(road);
    break;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1)
    return 0;
  kvl::fuzz::ScopedReplayDevice replay(data + 1, size - 1);
  replay.device().QueueNextChunk();
  FT_HANDLE handle = nullptr;
  FT_OpenEx(const_cast<char *>("KVL-5140 Vibration Analyzer"), FT_OPEN_BY_DESCRIPTION, &handle);
  Drive(handle, data[0]);
  FT_Close(handle);
  return 0;
}
