// Open's set-up as the chip receives it, through the usb backend and the real
// libftdi1: the rates are the ones the chip decodes from the divisors it is
// sent, not the numbers the link asked for.
#include <gtest/gtest.h>

#include "link/connection.h"
#include "link/messages.h"
#include "tests/usb/support/usb_bus.h"

namespace kvl::test {
namespace {

using usbdouble::ChipModel;
using usbdouble::Flow;

constexpr std::uint8_t kRequestReset = 0x00;
constexpr std::uint8_t kRequestBaudRate = 0x03;
constexpr std::uint16_t kPurgeTx = 1, kPurgeRx = 2;

struct SetupCase {
  const char *name;
  ChipModel model;
  bool cts;
  std::uint32_t baudRate;
  Flow flow;
  friend void PrintTo(const SetupCase &c, std::ostream *os) { *os << c.name; }
};

class SetupSequence : public ::testing::TestWithParam<SetupCase> {
protected:
  void SetUp() override { SetMsgLanguage(1); }

  timing::ScopedVirtualClock clock;
  ScopedUsbBus bus;
  ScopedUsbBackend backend;
};

TEST_P(SetupSequence, ChipRunsAtTheRateAndFlowOfItsCts) {
  const SetupCase &c = GetParam();
  usbdouble::Chip &chip = bus.Attach({c.model, "FTDI", "KVL-5140 Vibration Analyzer", "KV000001"});
  chip.SetCts(c.cts);
  {
    TKVL5140Connection connection;
    ASSERT_TRUE(connection.Open());

    const usbdouble::PortState state = chip.State(0);
    RecordProperty("decoded_baud", std::to_string(state.baudRate));
    EXPECT_EQ(state.baudRate, c.baudRate);
    EXPECT_EQ(state.flow, c.flow);
    EXPECT_EQ(state.latencyMs, 2);
    EXPECT_EQ(state.dataBits, 8);
    EXPECT_EQ(state.stopBits, 0);
    EXPECT_EQ(state.parity, 0);
    EXPECT_GE(state.resets, 1);

    // The set-up ends with the rate, then the purge of both queues.
    const std::vector<usbdouble::Event> events = chip.Events();
    std::vector<std::pair<std::uint8_t, std::uint16_t>> tail;
    for (const usbdouble::Event &e : events)
      if (e.kind == "control")
        tail.emplace_back(e.request, e.value);
    ASSERT_GE(tail.size(), 3u);
    tail.erase(tail.begin(), tail.end() - 3);
    EXPECT_EQ(tail[0].first, kRequestBaudRate);
    EXPECT_EQ(tail[1], std::make_pair(kRequestReset, kPurgeTx));
    EXPECT_EQ(tail[2], std::make_pair(kRequestReset, kPurgeRx));
    EXPECT_EQ(state.rxPurges, 1);
    EXPECT_EQ(state.txPurges, 1);
  }
  EXPECT_EQ(usbdouble::OpenHandles(), 0);
  EXPECT_EQ(usbdouble::OpenContexts(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Chips, SetupSequence,
    ::testing::Values(SetupCase{"FT232H_CtsClear", ChipModel::FT232H, false, 1'500'000, Flow::None},
                      SetupCase{"FT232R_CtsClear", ChipModel::FT232R, false, 1'500'000, Flow::None},
                      SetupCase{"FT232H_CtsSet", ChipModel::FT232H, true, 6'000'000, Flow::RtsCts},
                      SetupCase{"FT232R_CtsSet", ChipModel::FT232R, true, 3'000'000, Flow::RtsCts}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
} // namespace kvl::test
