// The "sim" backend through the driver calls the link makes, on a virtual clock.
#include "sim/sim_backend.h"

#include <gtest/gtest.h>

#include <numeric>

#include "platform/ftd2xx.h"
#include "platform/time_seam.h"
#include "tests/sim/host_side.h"

namespace kvl::sim {
namespace {

using namespace test;
using timing::Milliseconds;

// Each test gets the sim backend installed on a virtual clock. The shared state lets a test change
// options before opening or inspect settings afterwards. TearDown uninstalls the backend so later
// tests see no device.
class SimBackendTest : public ::testing::Test {
protected:
  void SetUp() override { state = InstallSimBackend(); }
  void TearDown() override { driver::InstallBackend(nullptr); }

  // If the open fails, the expectation is recorded and a null handle is returned.
  FT_HANDLE Open() {
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_OpenEx(const_cast<char *>(kSimDescription), FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
    return handle;
  }
  void Write(FT_HANDLE h, const Bytes &bytes) {
    DWORD written = 0;
    ASSERT_EQ(FT_Write(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written), FT_OK);
    ASSERT_EQ(written, bytes.size());
  }
  // A non-zero tx would mean written bytes were left unconsumed. The received count is returned.
  DWORD Queued(FT_HANDLE h) {
    DWORD rx = 0, tx = 0, events = 0;
    EXPECT_EQ(FT_GetStatus(h, &rx, &tx, &events), FT_OK);
    EXPECT_EQ(tx, 0u);
    return rx;
  }
  // Total virtual time slept so far, summed over every recorded sleep.
  Milliseconds Slept() {
    const auto sleeps = clock->Sleeps();
    return std::accumulate(sleeps.begin(), sleeps.end(), Milliseconds(0));
  }

  timing::ScopedVirtualClock clock;
  std::shared_ptr<SimState> state;
};

TEST_F(SimBackendTest, ListsAndOpensTheCollectorByItsDescription) {
  std::array<char, FT_DESCRIPTION_SIZE> first{}, second{};
  char *buffers[] = {first.data(), second.data(), nullptr};
  DWORD count = 0;
  ASSERT_EQ(FT_ListDevices(buffers, &count, FT_LIST_ALL | FT_OPEN_BY_DESCRIPTION), FT_OK);
  // Two buffers are offered but only one device is listed.
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(first.data(), "KVL-5140 Vibration Analyzer");

  FT_HANDLE other = nullptr;
  EXPECT_EQ(FT_OpenEx(const_cast<char *>("Another Device"), FT_OPEN_BY_DESCRIPTION, &other), FT_DEVICE_NOT_FOUND);
  FT_HANDLE h = Open();
  ASSERT_NE(h, nullptr);
  // A second open of the already-open device fails with FT_DEVICE_NOT_OPENED, not
  // FT_DEVICE_NOT_FOUND.
  EXPECT_EQ(FT_OpenEx(const_cast<char *>(kSimDescription), FT_OPEN_BY_DESCRIPTION, &other), FT_DEVICE_NOT_OPENED);

  ULONG modem = 0xFFFF;
  EXPECT_EQ(FT_GetModemStatus(h, &modem), FT_OK);
  // CTS reads clear by default.
  EXPECT_EQ(modem & FT_MODEM_STATUS_CTS, 0u);
  FT_DEVICE type = 0;
  EXPECT_EQ(FT_GetDeviceInfo(h, &type, nullptr, nullptr, nullptr, nullptr), FT_OK);
  EXPECT_EQ(type, FT_DEVICE_232H);
  EXPECT_EQ(FT_SetBaudRate(h, 1500000), FT_OK);
  EXPECT_EQ(state->settings.baudRate, 1500000u);

  EXPECT_EQ(FT_Close(h), FT_OK);
  // After close, the same handle is rejected.
  EXPECT_EQ(FT_Purge(h, FT_PURGE_RX | FT_PURGE_TX), FT_INVALID_HANDLE);
}

TEST_F(SimBackendTest, NoDeviceListedIsDeviceNotFound) {
  state->options.devices.clear();
  DWORD count = 7;
  std::array<char, FT_DESCRIPTION_SIZE> first{};
  char *buffers[] = {first.data(), nullptr};
  EXPECT_EQ(FT_ListDevices(buffers, &count, FT_LIST_ALL | FT_OPEN_BY_DESCRIPTION), FT_DEVICE_NOT_FOUND);
}

// GINF leaves 12 + 72 bytes queued. Asking for exactly 12 takes them without sleeping. Asking for
// 100 when 72 remain sleeps the full 1000 ms read time-out once and still returns the 72.
TEST_F(SimBackendTest, ShortReadWaitsItsTimeOutThroughTheSeamAndReturnsWhatThereIs) {
  FT_HANDLE h = Open();
  ASSERT_EQ(FT_SetTimeouts(h, 1000, 1000), FT_OK);
  Write(h, TextCmd("GINF"));
  EXPECT_EQ(Queued(h), 12u + 72u);

  std::array<std::uint8_t, 100> buffer{};
  DWORD got = 0;
  ASSERT_EQ(FT_Read(h, buffer.data(), 12, &got), FT_OK);
  EXPECT_EQ(got, 12u);
  EXPECT_TRUE(clock->Sleeps().empty()) << "a read that finds its bytes waits for nothing";

  ASSERT_EQ(FT_Read(h, buffer.data(), 100, &got), FT_OK);
  EXPECT_EQ(got, 72u);
  EXPECT_EQ(clock->Sleeps(), std::vector<Milliseconds>{Milliseconds(1000)});
}

TEST_F(SimBackendTest, PurgeEmptiesWhatTheCollectorQueued) {
  FT_HANDLE h = Open();
  Write(h, Ident());
  EXPECT_EQ(Queued(h), 12u + 8694u);
  // Purging TX alone leaves the collector's queued answer in place; RX must be purged too.
  EXPECT_EQ(FT_Purge(h, FT_PURGE_TX), FT_OK);
  EXPECT_EQ(Queued(h), 12u + 8694u);
  EXPECT_EQ(FT_Purge(h, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
  EXPECT_EQ(Queued(h), 0u);
}

TEST_F(SimBackendTest, LineRateCostsTenBitTimesPerByteBothWays) {
  state->options.lineRateBaud = 1'000'000; // 100,000 bytes a second: 10 us a byte
  FT_HANDLE h = Open();
  ASSERT_EQ(FT_SetTimeouts(h, 1000, 1000), FT_OK);
  Write(h, Wrq("swap"));
  const Bytes block = DataBlock(1, Pattern(32748)); // 32768 bytes
  Write(h, block);
  // 21 + 32768 bytes written take 327.89 ms: whole milliseconds are slept, the rest owed.
  EXPECT_EQ(Slept(), Milliseconds(327));
  // Two 20-byte answers, one for each write. Their 40 bytes cost 0.40 ms, which carries the owed
  // 0.89 ms past 328.
  std::vector<std::uint8_t> answers(2 * 20);
  DWORD got = 0;
  ASSERT_EQ(FT_Read(h, answers.data(), static_cast<DWORD>(answers.size()), &got), FT_OK);
  EXPECT_EQ(got, 40u);
  // 40 bytes more: 328.29 ms in all, so the owed part was not lost.
  EXPECT_EQ(Slept(), Milliseconds(328));
}

} // namespace
} // namespace kvl::sim
