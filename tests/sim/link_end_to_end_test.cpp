// The whole link against the in-process simulated collector: the boot image
// written to "swap", read back through the verifying buffer, and the closing
// write request for "kernel", with a stepping thread and a polling thread;
// the faults it reports, a refused request, and a collector that floods.
#include <gtest/gtest.h>

#include <algorithm>

#include "link/connection.h"
#include "link/errors.h"
#include "link/messages.h"
#include "link/trans_buffer.h"
#include "platform/time_seam.h"
#include "resources/embedded_resources.h"
#include "sim/sim_backend.h"
#include "tests/sim/transfer_driver.h"

namespace kvl::sim {
namespace {

using timing::Milliseconds;

constexpr std::uint32_t kSwap = 5, kKernel = 0;
constexpr std::size_t kImageSize = 2598364;
constexpr std::size_t kBlocksWithBytes = 80; // 79 full blocks and one of 11,272 bytes

class LinkEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    SetMsgLanguage(1); // English, as the window selects it
    resources::RegisterEmbeddedResources();
    image = std::make_unique<TResReadTransBuffer>("KVL5140", "LOADBIN");
    state = InstallSimBackend();
    ASSERT_TRUE(connection.Open());
    connection.Bind(image.get());
  }
  void TearDown() override { driver::InstallBackend(nullptr); }

  // The pauses asked for, without the zero-length ones of the steps.
  std::vector<Milliseconds> Pauses() {
    std::vector<Milliseconds> pauses;
    for (const Milliseconds p : clock->Sleeps())
      if (p.count() != 0)
        pauses.push_back(p);
    return pauses;
  }
  std::vector<RequestRecord> Requests() {
    std::lock_guard lock(state->mutex);
    return state->collector.Requests();
  }

  timing::ScopedVirtualClock clock;
  std::unique_ptr<TResReadTransBuffer> image;
  std::shared_ptr<SimState> state;
  TKVL5140Connection connection;
};

TEST_F(LinkEndToEnd, ImageIsWrittenVerifiedAndTheUpdateStarted) {
  const std::vector<std::uint8_t> expected = test::BootImageBytes();
  ASSERT_EQ(expected.size(), kImageSize);

  std::string err;
  ASSERT_EQ(connection.StartWriteRequest(kSwap, err), static_cast<std::int32_t>(kImageSize)) << err;
  const test::TransferOutcome written = test::DriveTransfer(connection);
  ASSERT_TRUE(written.done) << written.error << written.stepperError;
  EXPECT_EQ(image->GetPosition(), kImageSize);
  {
    std::lock_guard lock(state->mutex);
    const DeviceFile *swap = state->collector.Files().File("swap");
    ASSERT_NE(swap, nullptr);
    EXPECT_TRUE(swap->complete);
    EXPECT_TRUE(swap->bytes == expected) << "the collector's swap differs from the image";
  }

  ASSERT_EQ(connection.StartReadRequest(kSwap, err), 0) << err;
  const test::TransferOutcome verified = test::DriveTransfer(connection);
  ASSERT_TRUE(verified.done) << verified.error << verified.stepperError;
  EXPECT_EQ(image->GetPosition(), kImageSize);

  connection.StartWriteRequest(kKernel, err);

  // No time-out and no drain on the good path: the write request's 200 ms
  // pause, twice, is all the waiting there was.
  EXPECT_EQ(Pauses(), (std::vector<Milliseconds>{Milliseconds(200), Milliseconds(200)}));

  const std::vector<RequestRecord> requests = Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(Describe(requests.front()), "WRQ swap");
  EXPECT_EQ(Describe(requests.back()), "WRQ kernel");
  const auto count = [&](std::uint8_t command) {
    return std::count_if(requests.begin(), requests.end(), [&](const RequestRecord &r) { return r.command == command; });
  };
  EXPECT_EQ(count(kCmdData), static_cast<long>(kBlocksWithBytes + 1)); // and the empty closing block
  EXPECT_EQ(count(kCmdAck), static_cast<long>(kBlocksWithBytes));      // block 1 came with the RRQ's answer
  EXPECT_EQ(count(kCmdRrq), 1);
}

// The same with the collector making faults the link gets over on its own: a
// lost acknowledgement, a duplicate acknowledgement, a repeated read block and
// a read block that never comes (its time-out runs on the virtual clock).
TEST_F(LinkEndToEnd, RecoverableFaultsStillEndInAVerifiedImage) {
  {
    std::lock_guard lock(state->mutex);
    Collector &c = state->collector;
    c.AddFault({FaultKind::BadCrc, kCmdData, "", 7, "", 1});
    c.AddFault({FaultKind::Duplicate, kCmdData, "", 12, "", 1});
    c.AddFault({FaultKind::Duplicate, kCmdAck, "", 30, "", 1});
    c.AddFault({FaultKind::Silence, kCmdAck, "", 50, "", 1});
  }
  ASSERT_NO_FATAL_FAILURE(test::WriteAndReadBack(connection, kSwap));

  std::lock_guard lock(state->mutex);
  EXPECT_TRUE(state->collector.FileBytes("swap") == test::BootImageBytes());
}

// Identification, REST and the console as the search uses them, then back to
// packets: the next exchange's purge drops the console's leftovers.
TEST_F(LinkEndToEnd, IdentificationConsoleAndBackToPackets) {
  ASSERT_NO_FATAL_FAILURE(test::ExpectIdentificationAndConsole(connection));
  EXPECT_TRUE(Pauses().empty()) << "every answer was there when it was read";

  std::string err;
  ASSERT_GT(connection.StartWriteRequest(kKernel, err), 0) << err;
  EXPECT_EQ(connection.ErrorFlag, false);
  EXPECT_EQ(Describe(Requests().back()), "WRQ kernel");
}

// A refused write request goes out once: the steps that follow its start (the
// worker's, after the wake) send nothing, so the device never carries it out.
TEST_F(LinkEndToEnd, RefusedWriteRequestReachesTheDeviceOnce) {
  const std::vector<std::uint8_t> kept(1000, 0x3C);
  {
    std::lock_guard lock(state->mutex);
    state->collector.SetFile("swap", kept);
    state->collector.AddFault({FaultKind::Error, kCmdWrq, "swap", std::nullopt, "Busy", 1});
  }
  std::string err;
  ASSERT_GT(connection.StartWriteRequest(kSwap, err), 0) << err;
  const test::TransferOutcome outcome = test::DriveTransfer(connection);
  EXPECT_EQ(outcome.error, "Busy");
  connection.Step();
  const std::vector<RequestRecord> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Describe(requests.front()), "WRQ swap [error]");
  std::lock_guard lock(state->mutex);
  EXPECT_EQ(state->collector.FileBytes("swap"), kept);
}

// Faults the link must report: each ends the transfer with its stored text.
struct FailureCase {
  const char *name;
  std::optional<FaultRule> rule;
  std::optional<ReadBackShape> shape;
  bool inRead; // the failure shows in the read-back, after a good write
  std::string error;
  friend void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }
};

class LinkEndToEndFailure : public LinkEndToEnd, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LinkEndToEndFailure, TransferEndsWithTheStoredError) {
  const FailureCase &c = GetParam();
  {
    std::lock_guard lock(state->mutex);
    if (c.rule)
      state->collector.AddFault(*c.rule);
    state->collector.Config().readBack = c.shape;
  }
  std::string err;
  ASSERT_GT(connection.StartWriteRequest(kSwap, err), 0) << err;
  test::TransferOutcome outcome = test::DriveTransfer(connection);
  if (c.inRead) {
    ASSERT_TRUE(outcome.done) << outcome.error;
    ASSERT_EQ(connection.StartReadRequest(kSwap, err), 0) << err;
    outcome = test::DriveTransfer(connection);
  }
  EXPECT_FALSE(outcome.done);
  EXPECT_EQ(outcome.error, c.error);
  EXPECT_TRUE(connection.IsIdle());
}

constexpr std::size_t kBlock = 32748;

INSTANTIATE_TEST_SUITE_P(
    Faults, LinkEndToEndFailure,
    ::testing::Values(
        FailureCase{"ErrorOnDataBlock40", FaultRule{FaultKind::Error, kCmdData, "", 40, "Flash write failed", -1}, {}, false,
                    "Flash write failed"},
        FailureCase{"FlippedByteInBlock5", {}, ReadBackShape{"swap", 4 * kBlock + 100, 0}, true, "Verified data mismatch"},
        FailureCase{"TruncatedReadBack", {}, ReadBackShape{"swap", {}, -1}, true, "Verified data mismatch"},
        FailureCase{"LongerReadBack", {}, ReadBackShape{"swap", {}, 1},
                    true, "Insufficient space to write into file"}),
    [](const auto &param) { return std::string(param.param.name); });

// ---- A collector that never falls quiet: every exchange still ends in
// bounded time, a transfer keeps its state and tries again with the next
// step, and the identification gives up after its attempts instead of
// draining for ever.

// What one exchange with a talking device may cost: the header's time-out,
// then the drain's three passes, each with its pause of a second.
constexpr Milliseconds kHeaderTimeout{1000};
constexpr int kDrainPasses = 3;
constexpr Milliseconds kDrainPause{1000};
constexpr Milliseconds kExchangeBound = kHeaderTimeout + kDrainPasses * kDrainPause;
const std::vector<Milliseconds> kFloodedExchangeSleeps{kHeaderTimeout, kDrainPause, kDrainPause, kDrainPause};
// Steps watched once the flood has begun.
constexpr int kFloodedSteps = 5;

struct FloodCase {
  const char *name;
  FaultRule rule;
  bool inRead;          // the flood begins in the read-back, after a good write
  std::string repeated; // the request each flooded step sends again
  friend void PrintTo(const FloodCase &c, std::ostream *os) { *os << c.name; }
};

class FloodTest : public LinkEndToEnd {
protected:
  bool Flooding() {
    std::lock_guard lock(state->mutex);
    return state->collector.Flooding();
  }
  std::vector<std::string> LastRequests(std::size_t n) {
    const std::vector<RequestRecord> all = Requests();
    std::vector<std::string> last;
    for (std::size_t i = all.size() > n ? all.size() - n : 0; i < all.size(); ++i)
      last.push_back(Describe(all[i]));
    return last;
  }
  std::string err;
};

class TransferFloodTest : public FloodTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(TransferFloodTest, EachStepEndsInBoundedTimeAndTheNextTriesAgain) {
  const FloodCase &c = GetParam();
  {
    std::lock_guard lock(state->mutex);
    state->collector.AddFault(c.rule);
  }
  ASSERT_GT(connection.StartWriteRequest(kSwap, err), 0) << err;
  if (c.inRead) {
    const test::TransferOutcome written = test::DriveTransfer(connection);
    ASSERT_TRUE(written.done) << written.error << written.stepperError;
    ASSERT_EQ(connection.StartReadRequest(kSwap, err), 0) << err;
  }
  for (int step = 0; !Flooding(); ++step) {
    ASSERT_LT(step, 100) << "the flood never began";
    connection.Step();
  }
  const TKVL5140Connection::Handler evaluator = connection.RxState.load();
  const std::uint32_t block = connection.Block;
  const std::uint32_t position = image->GetPosition();

  for (int step = 0; step < kFloodedSteps; ++step) {
    SCOPED_TRACE(step);
    clock->ClearSleeps();
    const timing::TimePoint start = timing::Now();
    EXPECT_EQ(connection.Step(), 0);
    EXPECT_LE(timing::Now() - start, kExchangeBound);
    EXPECT_EQ(clock->Sleeps(), kFloodedExchangeSleeps);
  }
  // Nothing was evaluated: the transfer stands where the flood found it.
  EXPECT_EQ(connection.RxState.load(), evaluator);
  EXPECT_EQ(connection.Block, block);
  EXPECT_EQ(image->GetPosition(), position);
  EXPECT_FALSE(connection.ErrorFlag);
  EXPECT_FALSE(connection.Done);
  EXPECT_EQ(LastRequests(kFloodedSteps), std::vector<std::string>(kFloodedSteps, c.repeated));
}

INSTANTIATE_TEST_SUITE_P(
    Floods, TransferFloodTest,
    ::testing::Values(
        // DATA 5 is acknowledged, then the collector talks; block 6 goes out again and again.
        FloodCase{"LinesDuringTheWrite", {FaultKind::FloodLines, kCmdData, "", 5, "", 1}, false,
                  "DATA 6 32748 [ignored]"},
        FloodCase{"JunkDuringTheWrite", {FaultKind::FloodJunk, kCmdData, "", 5, "", 1}, false,
                  "DATA 6 32748 [ignored]"},
        // DATA 5 answers the acknowledgement of block 4; its own acknowledgement goes unanswered.
        FloodCase{"LinesDuringTheReadBack", {FaultKind::FloodLines, kCmdAck, "", 4, "", 1}, true, "ACK 5 [ignored]"},
        FloodCase{"JunkDuringTheReadBack", {FaultKind::FloodJunk, kCmdAck, "", 4, "", 1}, true, "ACK 5 [ignored]"}),
    [](const auto &param) { return std::string(param.param.name); });

// The console after "REST" never stops talking: a later identification makes
// its three attempts, each bounded, and reports that it got no block.
TEST_F(FloodTest, IdentificationAfterAConsoleThatNeverStopsGivesUp) {
  {
    std::lock_guard lock(state->mutex);
    state->collector.AddFault({FaultKind::FloodLines, kCmdText, "REST", std::nullopt, "", 1});
  }
  connection.SendRest();
  ASSERT_TRUE(Flooding());
  DWORD written = 0;
  ASSERT_EQ(FT_Write(connection.Handle, "Test\n", 5, &written), FT_OK);

  constexpr int kAttempts = 3;
  constexpr Milliseconds kRetryPause{100};
  clock->ClearSleeps();
  const timing::TimePoint start = timing::Now();
  try {
    connection.ReadDevInfo();
    ADD_FAILURE() << "no TKVL5140ConnError";
  } catch (const TKVL5140ConnError &error) {
    EXPECT_EQ(error, "Failed to retrieve device ID.");
  }
  EXPECT_LE(timing::Now() - start, kAttempts * kExchangeBound + (kAttempts - 1) * kRetryPause);
  EXPECT_FALSE(connection.DevInfoValid);
  EXPECT_EQ(LastRequests(kAttempts), std::vector<std::string>(kAttempts, "IDENT [ignored]"));
}

} // namespace
} // namespace kvl::sim
