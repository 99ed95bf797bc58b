// What the link costs the host beyond the bytes themselves. The whole write
// and read-back of the boot image through the in-process simulated collector
// at unlimited line speed is set beside the bare data work on the same bytes:
// the CRC on both sides of both directions, the copy into the packets and the
// compare of the read-back. The ratio of their time per megabyte is the link's
// own overhead; over USB the line rate, not the host, bounds a transfer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/boot_image.h"
#include "link/connection.h"
#include "link/errors.h"
#include "link/packet.h"
#include "link/trans_buffer.h"
#include "sim/sim_backend.h"

namespace {

using kvl::bench::BootImage;

constexpr double kBytesPerMegabyte = 1024.0 * 1024.0;

std::vector<std::uint8_t> ImageBytes() {
  TResReadTransBuffer &image = BootImage();
  std::vector<std::uint8_t> bytes(image.GetSize());
  image.SetPosition(0);
  image.Peek(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  return bytes;
}

// Adds bytes per second and CPU seconds per megabyte; the Time column
// gives the host's wall time per iteration (the write request's 200 ms pause
// included).
void ReportPerMegabyte(benchmark::State &state, std::size_t bytesPerIteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytesPerIteration) * state.iterations());
  // The inverted rate of megabytes per iteration is seconds per megabyte.
  const double megabytes = static_cast<double>(bytesPerIteration) / kBytesPerMegabyte;
  state.counters["cpu_s_per_MB"] = benchmark::Counter(
      megabytes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Crc32Update(benchmark::State &state) {
  const std::vector<std::uint8_t> block(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state)
    benchmark::DoNotOptimize(Crc32Update(kCrcStart, block.data(), static_cast<std::uint32_t>(block.size())));
  state.SetBytesProcessed(state.range(0) * state.iterations());
}
BENCHMARK(BM_Crc32Update)->Arg(4096)->Arg(kFileBytesPerBlock);

void RunUntilIdle(TKVL5140Connection &connection) {
  while (!connection.Done) {
    connection.Step();
    connection.CheckError();
  }
}

// Write "swap" from the image, then read it back through the verifying buffer.
void BM_WriteAndVerifyImage(benchmark::State &state) {
  auto sim = kvl::sim::InstallSimBackend();
  TKVL5140Connection connection;
  connection.Open();
  connection.Bind(&BootImage());
  std::string err;
  for (auto _ : state) {
    connection.StartWriteRequest(5, err);
    RunUntilIdle(connection);
    if (connection.StartReadRequest(5, err) < 0)
      state.SkipWithError(err.c_str());
    RunUntilIdle(connection);
  }
  ReportPerMegabyte(state, 2 * static_cast<std::size_t>(BootImage().GetSize()));
}
BENCHMARK(BM_WriteAndVerifyImage)->Unit(benchmark::kMillisecond);

// The same bytes without the link: per direction the sender's and the
// receiver's CRC, the copy into the packet and, on the way back, the compare.
void BM_BareDataWork(benchmark::State &state) {
  const std::vector<std::uint8_t> image = ImageBytes();
  std::vector<std::uint8_t> packet(kPacketBufferSize);
  for (auto _ : state) {
    for (int direction = 0; direction < 2; ++direction) {
      for (std::size_t at = 0; at < image.size(); at += kFileBytesPerBlock) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kFileBytesPerBlock, image.size() - at));
        std::memcpy(packet.data(), image.data() + at, n);
        benchmark::DoNotOptimize(Crc32Update(kCrcStart, packet.data(), n));
        benchmark::DoNotOptimize(Crc32Update(kCrcStart, packet.data(), n));
        if (direction == 1)
          benchmark::DoNotOptimize(std::memcmp(packet.data(), image.data() + at, n));
      }
    }
    benchmark::ClobberMemory();
  }
  ReportPerMegabyte(state, 2 * image.size());
}
BENCHMARK(BM_BareDataWork)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
