// A chip with two ports is two devices, as the vendor driver lists it: the
// port's letter behind description and serial number, and opening by such a
// description opens that port's interface. Each opened port has a libusb
// context and an event thread of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "link/connection.h"
#include "link/errors.h"
#include "link/messages.h"
#include "tests/usb/support/usb_bus.h"

namespace kvl::test {
namespace {

using timing::Milliseconds;
using usbdouble::Bytes;
using usbdouble::ChipModel;

class MultiPortChip : public ::testing::Test {
protected:
  void TearDown() override { EXPECT_EQ(usbdouble::OpenHandles(), 0); }

  timing::ScopedVirtualClock clock;
  ScopedUsbBus bus{clock.clock()};
  ScopedUsbBackend backend;
  usbdouble::Chip &chip = bus.Attach({ChipModel::FT2232H, "FTDI", "Dual RS232-HS", "FT4XKQ9A"});
};

TEST_F(MultiPortChip, ListsOneDeviceAPort) {
  char text[3][FT_DESCRIPTION_SIZE] = {};
  char *buffers[] = {text[0], text[1], text[2], nullptr};
  DWORD count = 0;
  ASSERT_EQ(FT_ListDevices(buffers, &count, FT_LIST_ALL | FT_OPEN_BY_DESCRIPTION), FT_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_STREQ(text[0], "Dual RS232-HS A");
  EXPECT_STREQ(text[1], "Dual RS232-HS B");
  EXPECT_STREQ(text[2], "");
  RecordProperty("descriptions", std::string(text[0]) + ", " + text[1]);

  // The chip's own description names no port and opens nothing.
  char plain[] = "Dual RS232-HS";
  FT_HANDLE handle = nullptr;
  EXPECT_EQ(FT_OpenEx(plain, FT_OPEN_BY_DESCRIPTION, &handle), FT_DEVICE_NOT_FOUND);
}

TEST_F(MultiPortChip, OpeningPortBOpensItsInterface) {
  char description[] = "Dual RS232-HS B";
  FT_HANDLE handle = nullptr;
  ASSERT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
  EXPECT_TRUE(chip.State(1).claimed);
  EXPECT_FALSE(chip.State(0).claimed);
  EXPECT_FALSE(chip.State(1).kernelDriver);
  EXPECT_TRUE(chip.State(0).kernelDriver) << "port A stays with the kernel's driver";

  FT_DEVICE type = 0;
  DWORD id = 0;
  char serial[FT_DESCRIPTION_SIZE] = {}, name[FT_DESCRIPTION_SIZE] = {};
  ASSERT_EQ(FT_GetDeviceInfo(handle, &type, &id, serial, name, nullptr), FT_OK);
  EXPECT_EQ(type, FT_DEVICE_2232H);
  EXPECT_EQ(id, 0x04036010u);
  EXPECT_STREQ(serial, "FT4XKQ9AB");
  EXPECT_STREQ(name, "Dual RS232-HS B");

  const int resetsOfA = chip.State(0).resets;
  ASSERT_EQ(FT_SetLatencyTimer(handle, 2), FT_OK);
  ASSERT_EQ(FT_SetBaudRate(handle, 1'500'000), FT_OK);
  ASSERT_EQ(FT_SetFlowControl(handle, FT_FLOW_RTS_CTS, 0, 0), FT_OK);
  ASSERT_EQ(FT_ResetDevice(handle), FT_OK);
  const std::uint8_t bytes[] = {0x69, 0x58, 0x1E};
  DWORD written = 0;
  ASSERT_EQ(FT_Write(handle, bytes, sizeof bytes, &written), FT_OK);

  const usbdouble::PortState b = chip.State(1), a = chip.State(0);
  EXPECT_EQ(b.latencyMs, 2);
  EXPECT_EQ(b.baudRate, 1'500'000u);
  EXPECT_EQ(b.flow, usbdouble::Flow::RtsCts);
  EXPECT_EQ(chip.Sent(1), (usbdouble::Bytes{0x69, 0x58, 0x1E}));
  EXPECT_EQ(a.latencyMs, 16);
  EXPECT_EQ(a.baudRate, 9600u);
  EXPECT_EQ(a.flow, usbdouble::Flow::None);
  EXPECT_EQ(a.resets, resetsOfA);
  EXPECT_TRUE(chip.Sent(0).empty());

  FT_Close(handle);
  EXPECT_TRUE(chip.State(1).kernelDriver);
}

// The collector's description on a port is no longer the collector's.
TEST_F(MultiPortChip, TheLinkDoesNotOpenAPortByTheChipsDescription) {
  SetMsgLanguage(1);
  bus.Attach({ChipModel::FT2232H, "FTDI", "KVL-5140 Vibration Analyzer", "KV000002"});
  TKVL5140Connection connection;
  const std::string text = ThrownText([&] { connection.Open(); });
  EXPECT_EQ(text, "FT_Open failed");
  EXPECT_FALSE(connection.Opened);
}

// Only a context's own event handling completes its transfers: while both
// ports stream, each port's callbacks run on one thread, its own event
// thread, and closing one port while the other streams loses nothing of the
// other.
TEST_F(MultiPortChip, EachPortsTransfersCompleteOnItsOwnEventThread) {
  constexpr std::size_t kBytesPerMs = 20;
  char descriptions[2][FT_DESCRIPTION_SIZE] = {"Dual RS232-HS A", "Dual RS232-HS B"};
  FT_HANDLE handles[2] = {};
  std::shared_ptr<SteadyLine> lines[2];
  for (int port = 0; port < 2; ++port) {
    ASSERT_EQ(FT_OpenEx(descriptions[port], FT_OPEN_BY_DESCRIPTION, &handles[port]), FT_OK);
    ASSERT_EQ(FT_SetLatencyTimer(handles[port], 2), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(handles[port], 1000, 1000), FT_OK);
    lines[port] = std::make_shared<SteadyLine>(kBytesPerMs, Milliseconds(1));
    chip.SetPeer(port, lines[port]);
  }
  chip.ClearEvents(); // the set-up's own requests may have run callbacks on this thread
  Bytes got[2];
  const auto readQueued = [&](int port) {
    DWORD rx = 0, tx = 0, events = 0;
    ASSERT_EQ(FT_GetStatus(handles[port], &rx, &tx, &events), FT_OK);
    const std::size_t had = got[port].size();
    got[port].resize(had + rx);
    DWORD count = 0;
    ASSERT_EQ(FT_Read(handles[port], got[port].data() + had, rx, &count), FT_OK);
    ASSERT_EQ(count, rx);
  };
  for (int ms = 0; ms < 50; ms += 5) {
    timing::Sleep(5);
    ASSERT_NO_FATAL_FAILURE(readQueued(0));
    ASSERT_NO_FATAL_FAILURE(readQueued(1));
  }
  std::thread::id eventThread[2];
  for (int port = 0; port < 2; ++port) {
    const std::vector<std::thread::id> threads = chip.CallbackThreads(port);
    ASSERT_FALSE(threads.empty());
    eventThread[port] = threads.front();
    EXPECT_EQ(std::count(threads.begin(), threads.end(), eventThread[port]), std::ssize(threads))
        << "port " << port << "'s callbacks all ran on one thread";
    EXPECT_NE(eventThread[port], std::this_thread::get_id());
  }
  EXPECT_NE(eventThread[0], eventThread[1]);

  ASSERT_EQ(FT_Close(handles[1]), FT_OK);
  for (int ms = 0; ms < 50; ms += 5) {
    timing::Sleep(5);
    ASSERT_NO_FATAL_FAILURE(readQueued(0));
  }
  EXPECT_EQ(chip.Dropped(0), 0u);
  EXPECT_TRUE(SteadyLine::IsPrefix(got[0]));
  EXPECT_EQ(got[0].size() + chip.Waiting(0), lines[0]->Sent()) << "every byte port A's line brought";
  const std::vector<std::thread::id> threads = chip.CallbackThreads(0);
  EXPECT_EQ(std::count(threads.begin(), threads.end(), eventThread[0]), std::ssize(threads));
  ASSERT_EQ(FT_Close(handles[0]), FT_OK);
  EXPECT_EQ(usbdouble::PendingTransfers(), 0);
  EXPECT_EQ(usbdouble::UnhandledSteps(), 0);
}

} // namespace
} // namespace kvl::test
