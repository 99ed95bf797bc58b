// What the usb road itself costs the host per exchange, in real time. The
// usb backend and libftdi1 run against the simulated FTDI chip on the real
// clock, the bridge opened and set up by the link's own Open (latency timer
// 2 ms, transfers of 64 KiB, the rate and flow control it picks for the
// chip: the FT232H with CTS at 6 Mbaud, the FT232R without at 1.5 Mbaud),
// the line idle but for what a benchmark puts on it. The chip's own timing
// (its latency periods, the millisecond at which the double serves it) is
// left outside the measured time. What is left is the program's work, its
// threads' hand-overs, and the double's side of the libusb calls made
// meanwhile (a submit, a cancel, a control request), which stands where
// libusb's and the kernel's would: a before and an after compare the
// program, not the real bus.
//
// BM_UsbHandOff: from the moment the double invokes the callback of the bulk
// IN transfer that carries an answer to the return, on the reading thread,
// of the FT_Read whose count that answer completes. That is the event
// thread's work on the transfer (the status bytes taken off, the data
// queued, the transfer submitted again), the read's wake-up and its copy out
// of the queue; every answer pays it. The answers: a packet header alone,
// and a whole answer buffer, as a read-back block is. A late wake-up makes
// a few hand-offs many times longer than the rest: median_us and p90_us
// say more than the mean when comparing runs.
//
// BM_UsbPurge: FT_Purge of both sides, which the link makes before every
// request it sends, so once an exchange: the 16 pending transfers cancelled
// and each callback awaited, the chip's purge requests, the receive queue
// emptied and the transfers submitted again. BM_UsbReset: FT_ResetDevice,
// the same around the chip's reset, once an Open.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "link/connection.h"
#include "link/errors.h"
#include "link/packet.h"
#include "tests/usb/support/usb_bus.h"

namespace {

using namespace kvl;
using Clock = std::chrono::steady_clock;

// A chip on the real clock, opened and set up by the link.
class LinkBridge {
public:
  LinkBridge(usbdouble::ChipModel model, bool cts) : chip_(bus_.Attach({model})) {
    chip_.SetCts(cts);
    try {
      connection_.Open();
    } catch (const TKVL5140ConnError &error) {
      error_ = error;
    }
  }
  // False, with the run skipped, when the link could not open the bridge.
  bool Opened(benchmark::State &state) const {
    if (!error_.empty())
      state.SkipWithError(("open failed: " + error_).c_str());
    return error_.empty();
  }
  FT_HANDLE Handle() const { return connection_.Handle; }
  usbdouble::Chip &Chip() { return chip_; }

private:
  test::ScopedUsbBackend backend_;
  test::ScopedUsbBus bus_;
  usbdouble::Chip &chip_;
  TKVL5140Connection connection_;
  std::string error_;
};

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Each answer waits at the chip for its latency period, a few milliseconds of
// real time that the manual time leaves out: a fixed count keeps a run short.
constexpr int kHandOffs = 300;

void HandOffTiming(benchmark::internal::Benchmark *benchmark) {
  benchmark->UseManualTime()->Iterations(kHandOffs)->Unit(benchmark::kMicrosecond);
}

// The calling thread waits for the event thread: the wall clock's time.
void CallTiming(benchmark::internal::Benchmark *benchmark) {
  benchmark->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// The median and the 90th percentile of a run's hand-offs, in microseconds,
// beside the mean that a few late wake-ups pull up.
void ReportSpread(benchmark::State &state, std::vector<double> seconds) {
  if (seconds.empty())
    return;
  std::sort(seconds.begin(), seconds.end());
  const auto at = [&](double fraction) {
    return seconds[static_cast<std::size_t>(fraction * static_cast<double>(seconds.size() - 1))] * 1e6;
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p90_us"] = at(0.9);
}

void BM_UsbHandOff(benchmark::State &state, usbdouble::ChipModel model, bool cts, DWORD answerBytes) {
  LinkBridge bridge(model, cts);
  if (!bridge.Opened(state))
    return;
  const usbdouble::Bytes answer(answerBytes, 0x5A);
  std::vector<unsigned char> got(answerBytes);
  std::vector<double> handOffs;
  for (auto _ : state) {
    bridge.Chip().QueueToHost(0, answer);
    const Clock::time_point called = Clock::now();
    DWORD n = 0;
    const FT_STATUS status = FT_Read(bridge.Handle(), got.data(), answerBytes, &n);
    const Clock::time_point returned = Clock::now();
    if (status != FT_OK || n != answerBytes) {
      state.SkipWithError("the answer did not arrive whole");
      break;
    }
    // The chip holds an answer's short last packet back a latency period,
    // so the read waits for it; a read that a busy machine started late
    // finds it queued, and only the read's own part counts.
    handOffs.push_back(Seconds(returned - std::max(called, usbdouble::LastDataCallback())));
    state.SetIterationTime(handOffs.back());
  }
  ReportSpread(state, handOffs);
}
// An answer's header alone, and a whole answer buffer: header, data and CRC.
BENCHMARK_CAPTURE(BM_UsbHandOff, FT232H_header, usbdouble::ChipModel::FT232H, true, kPacketHeaderSize)
    ->Apply(HandOffTiming);
BENCHMARK_CAPTURE(BM_UsbHandOff, FT232H_block, usbdouble::ChipModel::FT232H, true, kPacketBufferSize)
    ->Apply(HandOffTiming);
BENCHMARK_CAPTURE(BM_UsbHandOff, FT232R_header, usbdouble::ChipModel::FT232R, false, kPacketHeaderSize)
    ->Apply(HandOffTiming);
BENCHMARK_CAPTURE(BM_UsbHandOff, FT232R_block, usbdouble::ChipModel::FT232R, false, kPacketBufferSize)
    ->Apply(HandOffTiming);

void BM_UsbReceiveEmptied(benchmark::State &state, usbdouble::ChipModel model, bool cts,
                          FT_STATUS (*call)(FT_HANDLE)) {
  LinkBridge bridge(model, cts);
  if (!bridge.Opened(state))
    return;
  for (auto _ : state)
    if (call(bridge.Handle()) != FT_OK) {
      state.SkipWithError("the call failed");
      break;
    }
}

FT_STATUS PurgeBoth(FT_HANDLE handle) { return FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX); }

void BM_UsbPurge(benchmark::State &state, usbdouble::ChipModel model, bool cts) {
  BM_UsbReceiveEmptied(state, model, cts, PurgeBoth);
}
void BM_UsbReset(benchmark::State &state, usbdouble::ChipModel model, bool cts) {
  BM_UsbReceiveEmptied(state, model, cts, FT_ResetDevice);
}
BENCHMARK_CAPTURE(BM_UsbPurge, FT232H, usbdouble::ChipModel::FT232H, true)->Apply(CallTiming);
BENCHMARK_CAPTURE(BM_UsbPurge, FT232R, usbdouble::ChipModel::FT232R, false)->Apply(CallTiming);
BENCHMARK_CAPTURE(BM_UsbReset, FT232H, usbdouble::ChipModel::FT232H, true)->Apply(CallTiming);
BENCHMARK_CAPTURE(BM_UsbReset, FT232R, usbdouble::ChipModel::FT232R, false)->Apply(CallTiming);

} // namespace

BENCHMARK_MAIN();
