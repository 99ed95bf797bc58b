// The small seams of the platform layer: the dispatch of FT_ListDevices into
// the caller's buffers, the fairness of the connection's lock, the virtual
// clock and its waits.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/driver_backend.h"
#include "platform/fair_lock.h"
#include "platform/ftd2xx.h"
#include "platform/time_seam.h"

namespace {

using namespace std::chrono_literals;

// Lists a fixed set of descriptions; every other call just succeeds.
class ListingBackend : public kvl::driver::Backend {
public:
  explicit ListingBackend(std::vector<std::string> devices) : devices_(std::move(devices)) {}
  FT_STATUS ListDevices(std::vector<std::string> &descriptions) override {
    descriptions = devices_;
    return devices_.empty() ? FT_DEVICE_NOT_FOUND : FT_OK;
  }
  FT_STATUS OpenByDescription(const char *, FT_HANDLE *) override { return FT_OK; }
  FT_STATUS Close(FT_HANDLE) override { return FT_OK; }
  FT_STATUS ResetDevice(FT_HANDLE) override { return FT_OK; }
  FT_STATUS SetLatencyTimer(FT_HANDLE, UCHAR) override { return FT_OK; }
  FT_STATUS SetUSBParameters(FT_HANDLE, ULONG, ULONG) override { return FT_OK; }
  FT_STATUS SetTimeouts(FT_HANDLE, ULONG, ULONG) override { return FT_OK; }
  FT_STATUS SetDataCharacteristics(FT_HANDLE, UCHAR, UCHAR, UCHAR) override { return FT_OK; }
  FT_STATUS GetModemStatus(FT_HANDLE, ULONG *) override { return FT_OK; }
  FT_STATUS GetDeviceInfo(FT_HANDLE, FT_DEVICE *, DWORD *, std::string &, std::string &) override { return FT_OK; }
  FT_STATUS SetFlowControl(FT_HANDLE, USHORT, UCHAR, UCHAR) override { return FT_OK; }
  FT_STATUS SetBaudRate(FT_HANDLE, ULONG) override { return FT_OK; }
  FT_STATUS Purge(FT_HANDLE, ULONG) override { return FT_OK; }
  FT_STATUS Read(FT_HANDLE, void *, DWORD, DWORD *) override { return FT_OK; }
  FT_STATUS Write(FT_HANDLE, const void *, DWORD, DWORD *) override { return FT_OK; }
  FT_STATUS GetStatus(FT_HANDLE, DWORD *, DWORD *, DWORD *) override { return FT_OK; }

private:
  std::vector<std::string> devices_;
};

constexpr DWORD kListFlags = FT_LIST_ALL | FT_OPEN_BY_DESCRIPTION;

struct ListDevicesTest : ::testing::Test {
  void Install(std::vector<std::string> devices) {
    previous = kvl::driver::InstallBackend(std::make_unique<ListingBackend>(std::move(devices)));
  }
  void TearDown() override { kvl::driver::InstallBackend(std::move(previous)); }
  std::unique_ptr<kvl::driver::Backend> previous;
};

TEST_F(ListDevicesTest, WritesOnlyTheOfferedBuffersAndCountsEveryDevice) {
  Install({"first", std::string(100, 'd'), "third"});
  // Three buffers of room, but the array offers only the first two.
  char storage[3][FT_DESCRIPTION_SIZE];
  std::memset(storage, 'x', sizeof storage);
  char *buffers[] = {storage[0], storage[1], nullptr};
  DWORD count = 0;
  ASSERT_EQ(FT_ListDevices(buffers, &count, kListFlags), FT_OK);
  EXPECT_EQ(count, 3U);
  EXPECT_STREQ(storage[0], "first");
  EXPECT_EQ(std::string(storage[1]), std::string(FT_DESCRIPTION_SIZE - 1, 'd')); // cut, NUL-ended
  EXPECT_EQ(std::string(storage[2], FT_DESCRIPTION_SIZE), std::string(FT_DESCRIPTION_SIZE, 'x'));
}

TEST_F(ListDevicesTest, NoDeviceIsDeviceNotFound) {
  Install({});
  char buffer[FT_DESCRIPTION_SIZE] = "untouched";
  char *buffers[] = {buffer, nullptr};
  DWORD count = 7;
  EXPECT_EQ(FT_ListDevices(buffers, &count, kListFlags), FT_DEVICE_NOT_FOUND);
  EXPECT_STREQ(buffer, "untouched");
}

// One round: a looper takes and releases the lock in a tight loop; a waiter
// arrives. In the hold during which the waiter shows up, the looper stays
// until the waiter has queued (it cannot get in meanwhile), then releases and
// at once asks again. Strict arrival order admits the waiter before the
// looper's next hold, whatever the scheduling; a lock that lets the releasing
// thread take it back at once usually lets the looper in again.
struct Round {
  std::uint64_t queuedDuring = 0; // the looper's hold during which the waiter queued; 0 if it came in between holds
  std::uint64_t admittedAfter = 0; // looper holds completed when the waiter got in
};

Round RunRound() {
  kvl::FairLock lock;
  std::atomic<std::uint64_t> holds{0}, queuedDuring{0}, admittedAfter{0};
  std::atomic<bool> waiterStarting{false}, waiterDone{false};
  constexpr std::uint64_t kWarmUpHolds = 1000;
  constexpr std::uint64_t kGiveUpHolds = 50'000'000; // only a broken lock gets here

  std::thread looper([&] {
    for (std::uint64_t hold = 1; !waiterDone.load() && hold < kGiveUpHolds; ++hold) {
      lock.lock();
      if (waiterStarting.load() && queuedDuring.load() == 0) {
        while (!waiterDone.load() && lock.Contenders() < 2)
          std::this_thread::yield();
        if (!waiterDone.load())
          queuedDuring.store(hold);
      }
      holds.store(hold);
      lock.unlock();
    }
  });
  while (holds.load() < kWarmUpHolds)
    std::this_thread::yield();
  std::thread waiter([&] {
    waiterStarting.store(true);
    lock.lock();
    admittedAfter.store(holds.load());
    waiterDone.store(true);
    lock.unlock();
  });
  waiter.join();
  looper.join();
  return {queuedDuring.load(), admittedAfter.load()};
}

TEST(FairLock, AWaiterGetsInBetweenTwoHoldsOfALoopingThread) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const Round result = RunRound();
    // A waiter that came in between two holds went first: nothing to check.
    if (result.queuedDuring != 0) {
      EXPECT_EQ(result.admittedAfter, result.queuedDuring) << "round " << round;
    }
  }
}

TEST(FairLock, ReleasedLockIsFree) {
  kvl::FairLock lock;
  EXPECT_EQ(lock.Contenders(), 0U);
  lock.lock();
  EXPECT_EQ(lock.Contenders(), 1U);
  lock.unlock();
  lock.lock(); // a second take after a release does not wait
  lock.unlock();
  EXPECT_EQ(lock.Contenders(), 0U);
}

TEST(VirtualClock, SleepRecordsAndAdvancesWithoutWaiting) {
  kvl::timing::ScopedVirtualClock clock;
  const auto start = kvl::timing::Now();
  kvl::timing::Sleep(1000);
  kvl::timing::Sleep(0);
  kvl::timing::Sleep(250);
  clock->Advance(5ms); // time passing by itself is no pause
  EXPECT_EQ(clock->Sleeps(), (std::vector<kvl::timing::Milliseconds>{1000ms, 0ms, 250ms}));
  EXPECT_EQ(kvl::timing::Now() - start, 1255ms);
  clock->ClearSleeps();
  EXPECT_TRUE(clock->Sleeps().empty());
}

TEST(VirtualClock, TimeOfDayMovesInWholeSeconds) {
  kvl::timing::ScopedVirtualClock clock;
  const std::time_t start = kvl::timing::TimeOfDay();
  clock->Advance(999ms);
  EXPECT_EQ(kvl::timing::TimeOfDay(), start);
  clock->Advance(1ms);
  EXPECT_EQ(kvl::timing::TimeOfDay(), start + 1);
  kvl::timing::Sleep(10'500);
  EXPECT_EQ(kvl::timing::TimeOfDay(), start + 11);
}

// A wait with a time-out ends at its deadline in virtual time, no pause
// recorded; with a step observer, Sleep and waits step a millisecond at a
// time, and what the observer does at a step ends the wait at that step.
TEST(VirtualClock, WaitsStepThroughTheirObserver) {
  kvl::timing::ScopedVirtualClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock lock(mutex);
  const auto start = kvl::timing::Now();
  EXPECT_FALSE(kvl::timing::WaitUntil(lock, cv, start + 40ms, [] { return false; }));
  EXPECT_EQ(kvl::timing::Now() - start, 40ms);
  EXPECT_TRUE(clock->Sleeps().empty());

  int steps = 0;
  bool arrived = false;
  clock->SetStepObserver([&] { arrived = ++steps == 25; });
  kvl::timing::Sleep(3);
  EXPECT_EQ(steps, 3);
  EXPECT_TRUE(kvl::timing::WaitUntil(lock, cv, std::nullopt, [&] { return arrived; }));
  EXPECT_EQ(steps, 25);
  EXPECT_EQ(kvl::timing::Now() - start, 65ms);
  EXPECT_EQ(clock->Sleeps(), (std::vector<kvl::timing::Milliseconds>{3ms}));
  clock->SetStepObserver(nullptr);
}

} // namespace
