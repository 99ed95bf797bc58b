// Open's set-up as the chip receives it, through the usb backend and the real
// libftdi1: the rates are the ones the chip decodes from the divisors it is
// sent, not the numbers the link asked for.
#include <gtest/gtest.h>

#include <functional>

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

class UsbSetup : public ::testing::Test {
protected:
  void SetUp() override { SetMsgLanguage(1); }

  timing::ScopedVirtualClock clock;
  ScopedUsbBus bus{clock.clock()};
  ScopedUsbBackend backend;
};

class SetupSequence : public UsbSetup, public ::testing::WithParamInterface<SetupCase> {};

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

// A set-up step that the chip refuses ends Open with that step's text, and
// the device is closed again.
struct RefusalCase {
  const char *name;
  usbdouble::ControlFault fault;
  bool cts;
  const char *text;
  friend void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }
};

class SetupRefusal : public UsbSetup, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SetupRefusal, OpenFailsWithTheStepsText) {
  const RefusalCase &c = GetParam();
  usbdouble::Chip &chip = bus.Attach({ChipModel::FT232H});
  chip.SetCts(c.cts);
  chip.FailControl(c.fault);
  TKVL5140Connection connection;
  EXPECT_EQ(ThrownText([&] { connection.Open(); }), c.text);
  EXPECT_EQ(connection.Handle, nullptr);
  EXPECT_EQ(usbdouble::OpenHandles(), 0);
}

constexpr std::uint8_t kRequestFlow = 0x02, kRequestData = 0x04, kRequestPollModem = 0x05, kRequestLatency = 0x09;
constexpr std::uint16_t kResetSio = 0;

// The first request of its kind (with that wValue, when given) after `skip` others.
usbdouble::ControlFault Refuse(std::uint8_t request, std::optional<std::uint16_t> value = std::nullopt, int skip = 0) {
  return {request, value, skip};
}

// Opening the device resets it and sets 9600 baud once before the link's own
// reset and rate: those are the second of their kind (a refused first one is
// a failed open, below).
INSTANTIATE_TEST_SUITE_P(
    Steps, SetupRefusal,
    ::testing::Values(RefusalCase{"Reset", Refuse(kRequestReset, kResetSio, 1), false, "FT_ResetDevice failed"},
                      RefusalCase{"LatencyTimer", Refuse(kRequestLatency), false, "FT_SetLatencyTimer failed"},
                      RefusalCase{"DataCharacteristics", Refuse(kRequestData), false,
                                  "FT_SetDataCharacteristics failed"},
                      RefusalCase{"ModemStatus", Refuse(kRequestPollModem), false, "FT_GetModemStatus failed"},
                      RefusalCase{"FlowControlNone", Refuse(kRequestFlow), false, "FT_SetFlowControl failed"},
                      RefusalCase{"FlowControlRtsCts", Refuse(kRequestFlow), true, "FT_SetFlowControl failed"},
                      RefusalCase{"BaudRate", Refuse(kRequestBaudRate, std::nullopt, 1), false, "FT_SetBaudRate failed"},
                      RefusalCase{"PurgeOfTheTransmitQueue", Refuse(kRequestReset, kPurgeTx), false, "FT_Purge failed"},
                      RefusalCase{"PurgeOfTheReceiveQueue", Refuse(kRequestReset, kPurgeRx), false, "FT_Purge failed"}),
    [](const auto &p) { return std::string(p.param.name); });

// A device that cannot be opened fails Open with the link's text, and one
// line on standard error says why: libusb's name for an error of its own, or
// libftdi's text for a step of libftdi's that fails after the claim.
struct OpenRefusalCase {
  const char *name;
  std::function<void(usbdouble::Chip &)> refuse;
  const char *cause;
  friend void PrintTo(const OpenRefusalCase &c, std::ostream *os) { *os << c.name; }
};

class OpenRefusal : public UsbSetup, public ::testing::WithParamInterface<OpenRefusalCase> {};

TEST_P(OpenRefusal, OpenFailsAndStandardErrorSaysWhy) {
  const OpenRefusalCase &c = GetParam();
  c.refuse(bus.Attach({ChipModel::FT232H}));
  TKVL5140Connection connection;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ThrownText([&] { connection.Open(); }), "FT_Open failed");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("KVL5140_DRIVER=usb: cannot open the FTDI device at USB bus 1, address 2: ") + c.cause + "\n");
  EXPECT_EQ(connection.Handle, nullptr);
  EXPECT_EQ(usbdouble::OpenHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, OpenRefusal,
    ::testing::Values(OpenRefusalCase{"LibusbError", [](usbdouble::Chip &chip) { chip.RefuseOpen(LIBUSB_ERROR_IO); },
                                      "LIBUSB_ERROR_IO"},
                      OpenRefusalCase{"OpeningReset",
                                      [](usbdouble::Chip &chip) { chip.FailControl(Refuse(kRequestReset, kResetSio)); },
                                      "ftdi_usb_reset failed"}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
} // namespace kvl::test
