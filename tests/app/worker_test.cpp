// The worker over the simulated collector, with the test thread in the GUI's
// place: waking, waiting, the request started without a wake, driver
// failures and the worker's end.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "app/worker.h"
#include "link/connection.h"
#include "link/errors.h"
#include "link/messages.h"
#include "platform/time_seam.h"
#include "tests/app/support/sim_device.h"
#include "tests/app/support/worker_host.h"

namespace kvl::test {
namespace {

constexpr std::uint32_t kSwap = 5;
constexpr std::uint32_t kKernel = 0;
// Three full blocks and a short one: small enough for the sanitizers.
constexpr std::size_t kImageSize = 3 * 32748 + 1000;

class WorkerTest : public ::testing::Test {
protected:
  WorkerTest() { SetMsgLanguage(1); }
  void SetUp() override {
    ASSERT_TRUE(connection.Open());
    connection.Bind(&buffer);
    host.connection = &connection;
    ASSERT_TRUE(worker.Create());
  }

  // As the form starts a request: never inside a cycle of the worker.
  std::int32_t StartWrite(std::uint32_t file) {
    auto hold = worker.HoldCycles();
    return connection.StartWriteRequest(file, err);
  }
  std::int32_t StartRead(std::uint32_t file) {
    auto hold = worker.HoldCycles();
    return connection.StartReadRequest(file, err);
  }
  // The form's wait without the window: no pause, no limit.
  bool WaitTransfer() {
    while (!connection.Done.load()) {
      host.RunPosted();
      try {
        connection.CheckError();
      } catch (const TKVL5140ConnError &) {
        return false;
      }
      if (host.endRequested)
        return false;
    }
    return true;
  }

  timing::ScopedVirtualClock clock;
  ScopedImage image{kImageSize, "WORKERIMG", "TESTIMG"};
  ScopedSimDevice device;
  TResReadTransBuffer buffer{"WORKERIMG", "TESTIMG"};
  TKVL5140Connection connection;
  QueuedWorkerHost host;
  TTrafficWorker worker{host};
  std::string err;
};

TEST_F(WorkerTest, WakeDrivesTheWriteAndTheReadBackToTheirEnds) {
  StartWrite(kSwap);
  worker.Wake();
  ASSERT_TRUE(WaitTransfer());
  EXPECT_EQ(device.File("swap"), image.Bytes());
  ASSERT_EQ(StartRead(kSwap), 0);
  worker.Wake();
  ASSERT_TRUE(WaitTransfer());
  EXPECT_EQ(buffer.GetPosition(), kImageSize);
  EXPECT_TRUE(host.boxes.empty());
  EXPECT_FALSE(host.endRequested);
}

// The GUI starts the request for "kernel" as soon as it sees Done, while the
// worker may not yet have tested the state its last step left.
class KernelRequestTest : public WorkerTest {
protected:
  void SetUp() override {
    // Widens the gap after the step that sets Done: the worker lets the GUI
    // go first for a while, or until the GUI's request has changed the state.
    TTrafficWorker::SetAfterStepHookForTests([this](TKVL5140Connection &c) {
      if (!c.Done.load() || !guiStarting.exchange(false))
        return;
      for (int turn = 0; turn < kTurnsForTheGui && c.IsIdle(); ++turn)
        std::this_thread::yield();
    });
    WorkerTest::SetUp();
  }
  void TearDown() override {
    worker.End();
    TTrafficWorker::SetAfterStepHookForTests({});
  }
  static constexpr int kTurnsForTheGui = 20000;
  std::atomic<bool> guiStarting{false};
};

TEST_F(KernelRequestTest, RequestStartedWithoutAWakeIsNeverDriven) {
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    StartWrite(kSwap);
    worker.Wake();
    ASSERT_TRUE(WaitTransfer()) << "round " << round;
    guiStarting = true;
    StartWrite(kKernel);
    // The kernel request now waits for DATA that never comes; clear it for the next round.
    auto hold = worker.HoldCycles();
    connection.SetIdle();
  }
  worker.End();
  const std::vector<std::string> log = device.RequestLog();
  int kernelRequests = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] != "WRQ kernel")
      continue;
    ++kernelRequests;
    if (i + 1 < log.size()) {
      EXPECT_EQ(log[i + 1], "WRQ swap") << "request " << i;
    }
  }
  EXPECT_EQ(kernelRequests, kRounds);
}

TEST_F(WorkerTest, WakeGivenAsTheWorkerDecidesToWaitIsNotLost) {
  for (int round = 0; round < 50; ++round) {
    StartWrite(kSwap);
    worker.Wake();
    ASSERT_TRUE(WaitTransfer()) << "round " << round;
  }
  EXPECT_EQ(device.File("swap"), image.Bytes());
}

// The cycle's step finds the transfer ended and sends nothing: a request that
// has ended is never sent again.
TEST_F(WorkerTest, WakeOnAnIdleConnectionRunsOneCycleThatSendsNothing) {
  std::atomic<bool> counting{false};
  std::atomic<int> cycles{0};
  TTrafficWorker::SetAfterStepHookForTests([&](TKVL5140Connection &) {
    if (counting)
      ++cycles;
  });
  StartWrite(kSwap);
  worker.Wake();
  ASSERT_TRUE(WaitTransfer());
  const int before = device.backend->Writes();
  {
    auto hold = worker.HoldCycles(); // the cycle that ended the write is over
    counting = true;
  }
  worker.Wake();
  while (cycles == 0)
    std::this_thread::yield();
  worker.End();
  TTrafficWorker::SetAfterStepHookForTests({});
  EXPECT_EQ(cycles, 1);
  EXPECT_EQ(device.backend->Writes(), before);
}

// A refused write request goes out once: the wake after its start runs a
// cycle, and that cycle does not send it again (the device would carry it out).
TEST_F(WorkerTest, RefusedWriteRequestReachesTheDeviceOnce) {
  const std::vector<std::uint8_t> kept(100, 0x3C);
  {
    std::lock_guard lock(device.state->mutex);
    device.state->collector.SetFile("swap", kept);
    device.state->collector.AddFault({sim::FaultKind::Error, sim::kCmdWrq, "swap", std::nullopt, "Busy", 1});
  }
  std::atomic<int> cycles{0};
  TTrafficWorker::SetAfterStepHookForTests([&](TKVL5140Connection &) { ++cycles; });
  StartWrite(kSwap);
  worker.Wake();
  EXPECT_FALSE(WaitTransfer());
  while (cycles == 0)
    std::this_thread::yield();
  worker.End();
  TTrafficWorker::SetAfterStepHookForTests({});
  EXPECT_EQ(device.RequestLog(), std::vector<std::string>{"WRQ swap [error]"});
  EXPECT_EQ(device.File("swap"), kept);
}

TEST_F(WorkerTest, StoredFailureShowsNoBoxFromTheWorker) {
  {
    std::lock_guard lock(device.state->mutex);
    device.state->collector.AddFault({sim::FaultKind::Error, sim::kCmdData, "", 2, "disk full", 1});
  }
  StartWrite(kSwap);
  worker.Wake();
  EXPECT_FALSE(WaitTransfer());
  EXPECT_THROW(connection.CheckError(), TKVL5140ConnError);
  worker.End();
  host.RunPosted();
  EXPECT_TRUE(host.boxes.empty());
  EXPECT_FALSE(host.endRequested);
}

TEST_F(WorkerTest, DriverFailureIsShownThenTheEndIsAsked) {
  StartWrite(kSwap);
  device.backend->FailWritesFrom(1, FT_IO_ERROR);
  worker.Wake();
  EXPECT_FALSE(WaitTransfer());
  EXPECT_TRUE(host.endRequested);
  // Once it has asked for the end the worker starts no further cycle, so the
  // failure is shown once.
  worker.End();
  host.RunPosted();
  EXPECT_EQ(host.boxes, (std::vector<std::string>{std::string(GetMsg(31, 0)) + "4"}));
}

TEST_F(WorkerTest, EndingTheWorkerNeverWaitsOnItsBox) {
  StartWrite(kSwap);
  device.backend->FailWritesFrom(1, FT_IO_ERROR);
  worker.Wake();
  while (!host.HasPosted())
    std::this_thread::yield();
  // The GUI ends the worker before it has shown the box.
  worker.End();
  host.RunPosted();
  EXPECT_TRUE(host.boxes.empty());
  EXPECT_FALSE(host.endRequested);
}

TEST(WorkerCreation, FailureIsReported) {
  struct NoHost : TWorkerHost {
    TKVL5140Connection *LastConnection() override { return nullptr; }
    void PostToGui(std::function<void()>) override {}
    void ShowWorkerError(const std::string &, std::function<void()>) override {}
    void RequestApplicationEnd() override {}
  } host;
  TTrafficWorker::SetThreadStarterForTests(
      [](std::function<void()>) -> std::thread { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); });
  TTrafficWorker worker(host);
  EXPECT_FALSE(worker.Create());
  TTrafficWorker::SetThreadStarterForTests({});
  TTrafficWorker second(host);
  EXPECT_TRUE(second.Create());
}

} // namespace
} // namespace kvl::test
