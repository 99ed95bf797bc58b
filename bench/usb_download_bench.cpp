// How close a whole download over USB comes to what the serial line allows.
// The real link, the usb backend and libftdi1 run against the simulated FTDI
// chip with its line timed at the rate it decoded, the collector behind it.
// BM_UsbDownload runs it all on the virtual clock: the Time column is the
// download's virtual duration, not the host's, and the host's own work takes
// none of it. A download is Open, the boot image written to "swap", read
// back through the verifying buffer, and the write request for "kernel" that
// starts the update; identification is left out, as it is the same few
// small exchanges whatever the image.
//
// The line's limit is the least any host could take: every byte that crossed
// the wire, both ways, at 10 bit times of the decoded rate, the link's own
// pause before each write request's answer, and one latency period for the
// short last packet of each answer. The ratio download / limit counts the
// waiting that the backend and libftdi add beyond that: an answer that waits
// in the chip for a transfer, latency periods paid twice. About 1.0x means
// the line is hardly ever idle while the host waits. With transfers always
// pending the chip's latency timer runs on by itself, so an answer's short
// last packet goes out within a period of its last byte, often sooner than
// the whole period the limit counts: a ratio a little below 1.0x is the
// chip's timing, not a host faster than the line. The write requests'
// answers cross while the link pauses, counted but not paid.
//
// BM_UsbDownloadRealTime is the same download on the real clock, one
// iteration of many seconds (left out of the smoke test). It also runs the
// download once on the virtual clock, and beyond_model_us_per_exchange is
// the real duration less the virtual one, per exchange: what each exchange
// took beyond the chip's and the line's model. The program's own work and
// its threads' hand-overs are in it, but so is the double's real clock,
// which outweighs them: it serves the chip only at the event thread's
// wake-ups, a millisecond apart and as late as the scheduler lets them
// come, and bulk OUT sleeps out the line's time, each sleep a little longer
// than asked. So the figure bounds the program's own cost per exchange from
// above and no more; BM_UsbHandOff and BM_UsbPurge (usb_host_cost_bench.cpp)
// measure the program's parts alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "bench/boot_image.h"
#include "link/connection.h"
#include "link/errors.h"
#include "link/trans_buffer.h"
#include "tests/usb/support/usb_bus.h"

namespace {

using kvl::bench::BootImage;

using namespace kvl;

constexpr std::uint32_t kSwap = 5, kKernel = 0;
// The link's pause before a write request's answer, and its latency timer.
constexpr double kWriteRequestPauseS = 0.200, kLatencyS = 0.002;
constexpr int kWriteRequests = 2; // swap and kernel
constexpr double kBitsPerByte = 10;

// The collector behind the line, counting what it gives the line to carry.
class CountingPeer : public usbdouble::Peer {
public:
  explicit CountingPeer(std::shared_ptr<sim::SimState> state) : inner_(std::move(state)) {}
  void FromHost(std::span<const std::uint8_t> bytes) override { inner_.FromHost(bytes); }
  usbdouble::Bytes ToHost() override {
    usbdouble::Bytes said = inner_.ToHost();
    toHost_ += said.size();
    return said;
  }
  std::size_t ToHostBytes() const { return toHost_; }

private:
  test::CollectorPeer inner_;
  std::atomic<std::size_t> toHost_{0};
};

// Steps the started transfer to its end; false, with the text, on an error.
bool RunUntilDone(TKVL5140Connection &connection, std::string &err) {
  try {
    while (!connection.Done) {
      connection.Step();
      connection.CheckError();
    }
  } catch (const TKVL5140ConnError &error) {
    err = error;
    return false;
  }
  return true;
}

bool Download(TKVL5140Connection &connection, std::string &err) {
  connection.Open();
  connection.Bind(&BootImage());
  if (connection.StartWriteRequest(kSwap, err) <= 0 || !RunUntilDone(connection, err))
    return false;
  if (connection.StartReadRequest(kSwap, err) != 0 || !RunUntilDone(connection, err))
    return false;
  return connection.StartWriteRequest(kKernel, err) > 0;
}

// One whole download and what crossed the line; error empty when it succeeded.
struct DownloadRun {
  std::string error;
  double downloadS = 0, limitS = 0;
  std::size_t toChip = 0, toHost = 0, exchanges = 0;
};

// On the virtual clock when one is given, else on the real one.
DownloadRun RunDownload(usbdouble::ChipModel model, bool cts, timing::VirtualClock *clock) {
  std::optional<test::ScopedUsbBus> bus;
  if (clock)
    bus.emplace(*clock);
  else
    bus.emplace();
  auto collector = std::make_shared<sim::SimState>();
  auto peer = std::make_shared<CountingPeer>(collector);
  usbdouble::Chip &chip = bus->Attach({model});
  chip.SetPeer(0, peer);
  chip.SetCts(cts);
  chip.SetLineTiming(true);

  DownloadRun run;
  const timing::TimePoint start = timing::Now();
  bool ok = false;
  {
    TKVL5140Connection connection;
    try {
      ok = Download(connection, run.error);
    } catch (const TKVL5140ConnError &error) {
      run.error = error;
    }
  }
  run.downloadS = std::chrono::duration<double>(timing::Now() - start).count();
  if (!ok) {
    if (run.error.empty())
      run.error = "(no text)";
    return run;
  }
  run.toChip = chip.Sent(0).size();
  run.toHost = peer->ToHostBytes();
  {
    std::lock_guard lock(collector->mutex);
    run.exchanges = collector->collector.Requests().size();
  }
  const double byteS = kBitsPerByte / chip.State(0).baudRate;
  run.limitS = static_cast<double>(run.toChip + run.toHost) * byteS + kWriteRequests * kWriteRequestPauseS +
               static_cast<double>(run.exchanges) * kLatencyS;
  return run;
}

void Report(benchmark::State &state, const DownloadRun &run) {
  state.counters["download_s"] = run.downloadS;
  state.counters["limit_s"] = run.limitS;
  state.counters["ratio"] = run.limitS > 0 ? run.downloadS / run.limitS : 0;
  state.counters["to_chip_B"] = static_cast<double>(run.toChip);
  state.counters["to_host_B"] = static_cast<double>(run.toHost);
  state.counters["exchanges"] = static_cast<double>(run.exchanges);
}

// A download that fails is a skipped run: its report fails the smoke test.
bool Succeeded(benchmark::State &state, const DownloadRun &run) {
  if (run.error.empty())
    return true;
  state.SkipWithError(("download failed: " + run.error).c_str());
  return false;
}

void BM_UsbDownload(benchmark::State &state, usbdouble::ChipModel model, bool cts) {
  test::ScopedUsbBackend backend;
  DownloadRun run;
  for (auto _ : state) {
    timing::ScopedVirtualClock clock;
    run = RunDownload(model, cts, &clock.clock());
    if (!Succeeded(state, run))
      return;
    state.SetIterationTime(run.downloadS);
  }
  Report(state, run);
}

void BM_UsbDownloadRealTime(benchmark::State &state, usbdouble::ChipModel model, bool cts) {
  test::ScopedUsbBackend backend;
  DownloadRun modelled;
  {
    timing::ScopedVirtualClock clock;
    modelled = RunDownload(model, cts, &clock.clock());
  }
  if (!Succeeded(state, modelled))
    return;
  DownloadRun run;
  for (auto _ : state) {
    run = RunDownload(model, cts, nullptr);
    if (!Succeeded(state, run))
      return;
    state.SetIterationTime(run.downloadS);
  }
  Report(state, run);
  state.counters["virtual_s"] = modelled.downloadS;
  state.counters["beyond_model_us_per_exchange"] =
      run.exchanges > 0 ? (run.downloadS - modelled.downloadS) * 1e6 / static_cast<double>(run.exchanges) : 0;
}

// 6,000,000 baud with RTS/CTS, and 1,500,000 without flow control.
BENCHMARK_CAPTURE(BM_UsbDownload, FT232H_cts, usbdouble::ChipModel::FT232H, true)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_UsbDownload, FT232R_no_cts, usbdouble::ChipModel::FT232R, false)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
// One download each: many seconds of the real clock.
BENCHMARK_CAPTURE(BM_UsbDownloadRealTime, FT232H_cts, usbdouble::ChipModel::FT232H, true)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_UsbDownloadRealTime, FT232R_no_cts, usbdouble::ChipModel::FT232R, false)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
