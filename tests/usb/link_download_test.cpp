// Find's road and the whole download over the default driver, chosen from
// KVL5140_DRIVER=usb as a user's program chooses it: the link, the usb
// backend and libftdi1 against a simulated FT232H with CTS set, the collector
// behind its line.
#include <gtest/gtest.h>

#include <cstdio>

#include "app/worker.h"
#include "link/connection.h"
#include "link/messages.h"
#include "link/trans_buffer.h"
#include "resources/embedded_resources.h"
#include "tests/app/support/sim_device.h"
#include "tests/app/support/worker_host.h"
#include "tests/sim/transfer_driver.h"
#include "tests/usb/support/usb_bus.h"

namespace kvl::test {
namespace {

constexpr std::uint32_t kSwap = 5, kKernel = 0;
constexpr std::size_t kImageSize = 2598364;

class UsbLinkDownload : public ::testing::Test {
protected:
  void SetUp() override {
    SetMsgLanguage(1);
    resources::RegisterEmbeddedResources();
    image = std::make_unique<TResReadTransBuffer>("KVL5140", "LOADBIN");
    chip = &bus.AttachCollector({usbdouble::ChipModel::FT232H}, state);
    chip->SetCts(true);
  }

  timing::ScopedVirtualClock clock;
  ScopedUsbBus bus{clock.clock()};
  std::shared_ptr<sim::SimState> state = std::make_shared<sim::SimState>();
  usbdouble::Chip *chip = nullptr;
  std::unique_ptr<TResReadTransBuffer> image;
};

TEST_F(UsbLinkDownload, FindsTheCollectorAndWritesVerifiesAndStartsTheUpdate) {
  char buffer[2][FT_DESCRIPTION_SIZE] = {};
  char *buffers[] = {buffer[0], buffer[1], nullptr};
  DWORD count = 0;
  ASSERT_EQ(FT_ListDevices(buffers, &count, FT_LIST_ALL | FT_OPEN_BY_DESCRIPTION), FT_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(buffer[0], "KVL-5140 Vibration Analyzer");

  {
    TKVL5140Connection connection;
    ASSERT_TRUE(connection.Open());
    const usbdouble::PortState line = chip->State(0);
    EXPECT_EQ(line.baudRate, 6'000'000u);
    EXPECT_EQ(line.flow, usbdouble::Flow::RtsCts);
    connection.Bind(image.get());

    // Identification, then the console over the same channel.
    ASSERT_NO_FATAL_FAILURE(sim::test::ExpectIdentificationAndConsole(connection));

    // The download: written, read back through the verifying buffer, the update started.
    ASSERT_NO_FATAL_FAILURE(sim::test::WriteAndReadBack(connection, kSwap));
    EXPECT_EQ(image->GetPosition(), kImageSize);
    std::string err;
    ASSERT_GT(connection.StartWriteRequest(kKernel, err), 0) << err;
  }
  {
    std::lock_guard lock(state->mutex);
    EXPECT_TRUE(state->collector.FileBytes("swap") == sim::test::BootImageBytes())
        << "the collector's swap differs from the image";
  }
  const std::vector<std::string> log = RequestLog(*state);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "WRQ kernel");
  EXPECT_EQ(usbdouble::UnboundedWaits(), 0);
  EXPECT_EQ(usbdouble::OpenHandles(), 0);
}

// The window's threads over the port: the worker steps the write and the
// read-back while the test thread, in the GUI's place, runs what the worker
// posts and checks the connection's error, as the form's wait does; the
// port's event thread completes the reads meanwhile.
TEST_F(UsbLinkDownload, WorkerDrivesTheTransfersWhileTheGuiThreadChecks) {
  const ScopedImage small{3 * 32748 + 1000, "WORKERIMG", "TESTIMG"};
  TResReadTransBuffer buffer{"WORKERIMG", "TESTIMG"};
  TKVL5140Connection connection;
  ASSERT_TRUE(connection.Open());
  connection.Bind(&buffer);
  QueuedWorkerHost host;
  host.connection = &connection;
  TTrafficWorker worker{host};
  ASSERT_TRUE(worker.Create());
  const auto drive = [&](auto start) {
    std::string err;
    {
      auto hold = worker.HoldCycles();
      ASSERT_GE(start(err), 0) << err;
    }
    worker.Wake();
    while (!connection.Done.load()) {
      host.RunPosted();
      ASSERT_NO_THROW(connection.CheckError());
    }
  };
  ASSERT_NO_FATAL_FAILURE(drive([&](std::string &err) { return connection.StartWriteRequest(kSwap, err); }));
  ASSERT_NO_FATAL_FAILURE(drive([&](std::string &err) { return connection.StartReadRequest(kSwap, err); }));
  worker.End();
  EXPECT_TRUE(host.boxes.empty());
  EXPECT_EQ(buffer.GetPosition(), small.Bytes().size()) << "the read-back verified every byte";
  std::lock_guard lock(state->mutex);
  EXPECT_TRUE(state->collector.FileBytes("swap") == small.Bytes());
}

// After "REST" the console trickles without end, a few bytes in every USB
// packet. The identification still gives up after its three attempts, each
// bounded as on the tty: a header read that ends at its time-out at the
// latest, then the drain's three passes of a second.
TEST_F(UsbLinkDownload, IdentificationAgainstAConsoleThatNeverStopsEndsInBoundedTime) {
  {
    std::lock_guard lock(state->mutex);
    state->collector.AddFault({sim::FaultKind::FloodTrickle, sim::kCmdText, "REST", std::nullopt, "", 1});
  }
  TKVL5140Connection connection;
  ASSERT_TRUE(connection.Open());
  connection.ReadDevInfo();
  connection.SendRest();

  const timing::TimePoint start = timing::Now();
  const std::string text = ThrownText([&] { connection.ReadDevInfo(); });
  const auto took = std::chrono::duration_cast<timing::Milliseconds>(timing::Now() - start);
  RecordProperty("identification_ms", static_cast<int>(took.count()));
  std::printf("identification against a console that never stops: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(text, "Failed to retrieve device ID.");
  constexpr timing::Milliseconds kExchangeBound{1000 + 3 * 1000}, kRetryPause{100};
  EXPECT_LE(took, 3 * kExchangeBound + 2 * kRetryPause);
}

} // namespace
} // namespace kvl::test
