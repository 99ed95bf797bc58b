// The driver calls' D2XX meaning over a simulated chip, through the usb
// backend and the real libftdi1: reads that wait for their count until the
// time-out and no longer, what the status query counts, purge, writes that
// time out, a device that goes away, and the kernel driver given back; on
// the real clock, the race of a transfer that ends while the port stops.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "link/connection.h"
#include "link/messages.h"
#include "link/errors.h"
#include "tests/usb/support/opened_chip.h"

namespace kvl::test {
namespace {

using timing::Milliseconds;
using usbdouble::Bytes;
using usbdouble::ChipModel;

constexpr char kCollector[] = "KVL-5140 Vibration Analyzer";
constexpr ULONG kTimeoutMs = 1000;
// What a read or write may take beyond its time-out: a few steps of the bus.
constexpr auto kMargin = Milliseconds(5);

class UsbPortSemantics : public OpenedChipTest {
protected:
  void OpenChip(ChipModel model) {
    ASSERT_NO_FATAL_FAILURE(AttachAndOpen(model));
    ASSERT_EQ(FT_SetTimeouts(handle, kTimeoutMs, kTimeoutMs), FT_OK);
    chip->ClearEvents();
  }
  // The longest time-out that a bulk IN transfer was given.
  unsigned LongestBulkInTimeout() {
    unsigned longest = 0;
    for (const usbdouble::Event &e : chip->Events())
      if (e.kind == "bulk-in")
        longest = std::max(longest, e.timeoutMs);
    return longest;
  }
};

TEST_F(UsbPortSemantics, ShortReadReturnsWhatCameAfterItsTimeout) {
  ASSERT_NO_FATAL_FAILURE(OpenChip(ChipModel::FT232H));
  const Bytes sent = Counting(5);
  chip->QueueToHost(0, sent);
  Bytes got(12);
  DWORD count = 0;
  const timing::TimePoint start = timing::Now();
  ASSERT_EQ(FT_Read(handle, got.data(), 12, &count), FT_OK);
  const Milliseconds took = Since(start);
  ASSERT_EQ(count, 5u);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
  EXPECT_GE(took, Milliseconds(kTimeoutMs));
  EXPECT_LE(took, Milliseconds(kTimeoutMs) + kMargin);

  // Meanwhile the chip ended a pending transfer each time its latency timer
  // (16 ms, never set here) ran out, with its two status bytes alone.
  unsigned statusOnly = 0;
  for (const usbdouble::Event &e : chip->Events())
    if (e.kind == "bulk-in" && e.transferred == 2)
      ++statusOnly;
  const unsigned latency = chip->State(0).latencyMs;
  EXPECT_EQ(latency, 16u);
  EXPECT_GE(statusOnly, kTimeoutMs / (latency + 1));
  EXPECT_LE(statusOnly, kTimeoutMs / latency + 1);
}

// The tail of a USB transfer that a read did not take stays queued; the
// status query counts it, and the next reads get every byte in order.
// Transfers of one 64-byte packet (the FT232R's size) leave such a tail on
// every pull.
TEST_F(UsbPortSemantics, SurplusBytesStayQueuedAndTheStatusCountsThemAll) {
  ASSERT_NO_FATAL_FAILURE(OpenChip(ChipModel::FT232R));
  ASSERT_EQ(FT_SetUSBParameters(handle, 64, 64), FT_OK);
  const Bytes sent = Counting(3000);
  chip->QueueToHost(0, sent);
  Bytes got(sent.size());
  DWORD count = 0;
  const timing::TimePoint start = timing::Now();
  ASSERT_EQ(FT_Read(handle, got.data(), 10, &count), FT_OK);
  EXPECT_EQ(count, 10u);
  EXPECT_LE(Since(start), Milliseconds(1)) << "the bytes were there: they came with the bus's next frame";

  const DWORD queued = RxQueue();
  EXPECT_GT(queued, 0u);
  EXPECT_EQ(queued + chip->Waiting(0), sent.size() - 10) << "every byte that left the chip is counted";

  ASSERT_EQ(FT_Read(handle, got.data() + 10, static_cast<DWORD>(sent.size() - 10), &count), FT_OK);
  EXPECT_EQ(count, sent.size() - 10);
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(RxQueue(), 0u);
}

TEST_F(UsbPortSemantics, PurgeEmptiesTheChipAndTheQueue) {
  ASSERT_NO_FATAL_FAILURE(OpenChip(ChipModel::FT232R));
  ASSERT_EQ(FT_SetUSBParameters(handle, 64, 64), FT_OK);
  chip->QueueToHost(0, Counting(500));
  Bytes got(10);
  DWORD count = 0;
  ASSERT_EQ(FT_Read(handle, got.data(), 10, &count), FT_OK);
  ASSERT_GT(RxQueue(), 0u);
  ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
  EXPECT_EQ(chip->Waiting(0), 0u);
  EXPECT_EQ(chip->State(0).rxPurges, 1);
  EXPECT_EQ(chip->State(0).txPurges, 1);
  EXPECT_EQ(RxQueue(), 0u);
  EXPECT_EQ(FT_Read(handle, got.data(), 1, &count), FT_OK);
  EXPECT_EQ(count, 0u);
}

// The full packets a pending transfer holds when the purge comes, the chip's
// rest still in its buffer, are purged with it; so is what a reset finds.
TEST_F(UsbPortSemantics, PurgeAndResetLeaveNothingThatCameBefore) {
  ASSERT_NO_FATAL_FAILURE(OpenChip(ChipModel::FT232R)); // 62 data bytes a packet, latency 16 ms
  for (const auto empty : {+[](FT_HANDLE h) { return FT_Purge(h, FT_PURGE_RX); }, +[](FT_HANDLE h) { return FT_ResetDevice(h); }}) {
    chip->QueueToHost(0, Counting(100));
    timing::Sleep(1);
    ASSERT_EQ(chip->Waiting(0), 100u - 62) << "one full packet has gone into a pending transfer";
    ASSERT_EQ(empty(handle), FT_OK);
    std::uint8_t byte = 0;
    DWORD count = 0;
    ASSERT_EQ(FT_Read(handle, &byte, 1, &count), FT_OK);
    EXPECT_EQ(count, 0u);
  }
}

TEST_F(UsbPortSemantics, WriteThatTimesOutReportsTheShortCount) {
  ASSERT_NO_FATAL_FAILURE(OpenChip(ChipModel::FT232H));
  ASSERT_EQ(FT_SetUSBParameters(handle, 65536, 65536), FT_OK);
  chip->LimitOut(1000);
  const Bytes bytes = Counting(5000);
  DWORD written = 0;
  const timing::TimePoint start = timing::Now();
  EXPECT_EQ(FT_Write(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written), FT_OK);
  EXPECT_EQ(written, 1000u);
  EXPECT_LE(Since(start), Milliseconds(kTimeoutMs) + kMargin);
  const Bytes took = chip->Sent(0);
  EXPECT_TRUE(std::equal(took.begin(), took.end(), bytes.begin()));
}

// Against a chip that stops answering, a read ends at its own time-out:
// libftdi's 5000 ms USB time-out is never the one that counts.
TEST_F(UsbPortSemantics, ReadOfAStalledChipEndsAtItsTimeout) {
  ASSERT_NO_FATAL_FAILURE(OpenChip(ChipModel::FT232H));
  chip->StallIn(true);
  Bytes got(12);
  DWORD count = 0;
  const timing::TimePoint start = timing::Now();
  ASSERT_EQ(FT_Read(handle, got.data(), 12, &count), FT_OK);
  const Milliseconds took = Since(start);
  RecordProperty("stalled_read_ms", static_cast<int>(took.count()));
  EXPECT_EQ(count, 0u);
  EXPECT_GE(took, Milliseconds(kTimeoutMs));
  EXPECT_LE(took, Milliseconds(kTimeoutMs) + kMargin);
  EXPECT_LE(LongestBulkInTimeout(), kTimeoutMs);

  // The status query does not wait for libftdi's time-out either.
  const timing::TimePoint statusStart = timing::Now();
  EXPECT_EQ(RxQueue(), 0u);
  EXPECT_LT(Since(statusStart), Milliseconds(kTimeoutMs));
}

TEST_F(UsbPortSemantics, DeviceThatGoesAwayIsADriverFailure) {
  ASSERT_NO_FATAL_FAILURE(OpenChip(ChipModel::FT232H));
  chip->Unplug();
  std::uint8_t byte = 0;
  DWORD count = 0, rx = 0, tx = 0, events = 0;
  ULONG modem = 0;
  EXPECT_EQ(FT_Read(handle, &byte, 1, &count), FT_IO_ERROR);
  EXPECT_EQ(FT_Write(handle, &byte, 1, &count), FT_IO_ERROR);
  EXPECT_EQ(FT_GetStatus(handle, &rx, &tx, &events), FT_IO_ERROR);
  EXPECT_EQ(FT_GetModemStatus(handle, &modem), FT_IO_ERROR);
  EXPECT_EQ(FT_Close(handle), FT_OK);
  handle = nullptr;
  DWORD devices = 0;
  char *none[] = {nullptr};
  EXPECT_EQ(FT_ListDevices(none, &devices, FT_LIST_ALL | FT_OPEN_BY_DESCRIPTION), FT_DEVICE_NOT_FOUND);
}

// The link's exchange reports it with its own texts.
TEST_F(UsbPortSemantics, DeviceThatGoesAwayDuringTheLinkShowsTheExchangeText) {
  SetMsgLanguage(1);
  usbdouble::Chip &collector = bus.Attach({ChipModel::FT232H});
  TKVL5140Connection connection;
  ASSERT_TRUE(connection.Open());
  collector.Unplug();
  const std::string text = ThrownText([&] { connection.ReadDevInfo(); });
  EXPECT_EQ(text, "Error while writing into FTDI file code4");
}

// A chip that stops answering fails the identification in bounded time:
// three attempts, each a header read that ends at its 1000 ms time-out and
// a drain whose status query does not wait for libftdi's 5000 ms.
TEST_F(UsbPortSemantics, StalledChipFailsTheIdentificationInBoundedTime) {
  SetMsgLanguage(1);
  usbdouble::Chip &collector = bus.Attach({ChipModel::FT232H});
  TKVL5140Connection connection;
  ASSERT_TRUE(connection.Open());
  collector.StallIn(true);
  const timing::TimePoint start = timing::Now();
  const std::string text = ThrownText([&] { connection.ReadDevInfo(); });
  const Milliseconds took = Since(start);
  RecordProperty("stalled_identification_ms", static_cast<int>(took.count()));
  EXPECT_EQ(text, "Failed to retrieve device ID.");
  EXPECT_LT(took, Milliseconds(3 * 2 * kTimeoutMs));
}

// The kernel's serial driver is detached for the claim and attached again
// when the port closes, so that /dev/ttyUSBn comes back.
TEST_F(UsbPortSemantics, KernelDriverIsGivenBackAtClose) {
  usbdouble::Chip &c = bus.Attach({ChipModel::FT232H});
  {
    TKVL5140Connection connection;
    ASSERT_TRUE(connection.Open());
    EXPECT_FALSE(c.State(0).kernelDriver);
    EXPECT_TRUE(c.State(0).claimed);
  }
  EXPECT_TRUE(c.State(0).kernelDriver);
  std::vector<std::string> kinds;
  for (const usbdouble::Event &e : c.Events())
    if (e.kind != "control" && e.kind != "open" && e.kind != "close" && e.kind.rfind("bulk", 0) != 0)
      kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"auto-detach", "detach", "claim", "release", "attach"}));
}

// Measured on the real clock once: the read of a stalled chip with the
// link's 1000 ms time-out returns within its time-out and a small margin.
TEST(UsbPortRealTime, ReadOfAStalledChipReturnsWithinItsTimeout) {
  ScopedUsbBus bus;
  ScopedUsbBackend backend;
  usbdouble::Chip &chip = bus.Attach({ChipModel::FT232H});
  FT_HANDLE handle = nullptr;
  char description[] = "KVL-5140 Vibration Analyzer";
  ASSERT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
  ASSERT_EQ(FT_SetTimeouts(handle, kTimeoutMs, kTimeoutMs), FT_OK);
  chip.StallIn(true);
  std::uint8_t header[12];
  DWORD count = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FT_Read(handle, header, sizeof header, &count), FT_OK);
  const auto took = std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start);
  RecordProperty("stalled_read_real_ms", static_cast<int>(took.count()));
  std::printf("FT_Read of a stalled chip, time-out %u ms: %lld ms\n", static_cast<unsigned>(kTimeoutMs),
              static_cast<long long>(took.count()));
  EXPECT_EQ(count, 0u);
  EXPECT_GE(took, Milliseconds(kTimeoutMs - 1));
  EXPECT_LT(took, Milliseconds(kTimeoutMs + 500)) << "a generous bound: it does not wait for libftdi's 5000 ms";
  FT_Close(handle);
}

// Ends the process when a call it watches has not returned within its limit:
// a call that hangs cannot be given up on, and the test must end, failed.
class Watchdog {
public:
  explicit Watchdog(std::chrono::milliseconds limit) : limit_(limit), thread_([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

  // call's result, once it has returned in time.
  template <typename Call> auto operator()(const char *what, int n, Call call) {
    Arm(what, n);
    const auto result = call();
    Arm(nullptr, 0);
    return result;
  }

private:
  void Arm(const char *what, int n) {
    {
      std::lock_guard lock(mutex_);
      what_ = what;
      n_ = n;
      deadline_ = what ? std::optional(std::chrono::steady_clock::now() + limit_) : std::nullopt;
    }
    changed_.notify_all();
  }
  void Watch() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
        std::fprintf(stderr, "%s number %d has not returned within %lld ms: it hangs\n", what_, n_,
                     static_cast<long long>(limit_.count()));
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
      }
      if (deadline_)
        changed_.wait_until(lock, *deadline_);
      else
        changed_.wait(lock);
    }
  }

  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const char *what_ = nullptr;
  int n_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool ending_ = false;
  std::thread thread_;
};

// A transfer can end at the chip while Stop cancels the pending ones: its
// cancel is refused and its callback comes all the same, with what it
// carried, and it must not be submitted again. Against a chip that ends a
// transfer every millisecond (its latency timer at 1 ms, a few bytes on the
// line each millisecond) the race is held on the real clock: every purge,
// reset and close returns, and reading works after them.
TEST(UsbPortRealTime, PurgesResetsAndClosesOfAStreamingChipEachReturn) {
  constexpr int kRounds = 20, kPurgesARound = 20, kResetsARound = 10;
  ScopedUsbBus bus;
  ScopedUsbBackend backend;
  usbdouble::Chip &chip = bus.Attach({ChipModel::FT232R});
  chip.SetPeer(0, std::make_shared<SteadyLine>(4, Milliseconds(1)));
  Watchdog watchdog(Milliseconds(1000));
  FT_HANDLE handle = nullptr;
  const auto open = [&] {
    char description[] = "KVL-5140 Vibration Analyzer";
    ASSERT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
    ASSERT_EQ(FT_SetLatencyTimer(handle, 1), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(handle, kTimeoutMs, kTimeoutMs), FT_OK);
  };
  ASSERT_NO_FATAL_FAILURE(open());
  std::chrono::steady_clock::duration purging{0};
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPurgesARound; ++i) {
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(watchdog("FT_Purge", round * kPurgesARound + i,
                         [&] { return FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX); }),
                FT_OK);
      purging += std::chrono::steady_clock::now() - start;
    }
    for (int i = 0; i < kResetsARound; ++i)
      ASSERT_EQ(watchdog("FT_ResetDevice", round * kResetsARound + i, [&] { return FT_ResetDevice(handle); }), FT_OK);
    ASSERT_EQ(watchdog("FT_Close", round, [&] { return FT_Close(handle); }), FT_OK);
    ASSERT_NO_FATAL_FAILURE(open());
  }
  const auto purgeMs = std::chrono::duration_cast<Milliseconds>(purging).count();
  RecordProperty("purges_real_ms", static_cast<int>(purgeMs));
  std::printf("%d purges of a streaming chip: %lld ms\n", kRounds * kPurgesARound, static_cast<long long>(purgeMs));

  std::uint8_t bytes[4];
  DWORD count = 0;
  EXPECT_EQ(FT_Read(handle, bytes, sizeof bytes, &count), FT_OK);
  EXPECT_EQ(count, sizeof bytes) << "the line still reaches the host";
  EXPECT_EQ(watchdog("FT_Close", kRounds, [&] { return FT_Close(handle); }), FT_OK);
  EXPECT_EQ(usbdouble::PendingTransfers(), 0);
  EXPECT_EQ(usbdouble::OpenHandles(), 0);
}

} // namespace
} // namespace kvl::test
