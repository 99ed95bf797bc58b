// The window over the default driver (KVL5140_DRIVER=usb), libftdi1 and a
// simulated chip: Find and Download against an FT232H with CTS set, and the
// search's answer to a chip with two ports.
#include <gtest/gtest.h>

#include <QStringList>

#include <functional>

#include "app/main_form.h"
#include "platform/gui/application.h"
#include "resources/string_table.h"
#include "tests/app/support/box_recorder.h"
#include "tests/app/support/flood_close.h"
#include "tests/sim/transfer_driver.h"
#include "tests/usb/support/usb_bus.h"

namespace kvl::test {
namespace {

using usbdouble::ChipModel;

// Qt's offscreen platform, chosen before the application object is made
// (a test environment's SetUp, after static initialisation).
[[maybe_unused]] const bool offscreen = qputenv("QT_QPA_PLATFORM", "offscreen");

const RecordedBox kConfirmation{LoadStr(7), "KVL-5140 Loader", MB_YESNO | MB_ICONQUESTION};

class UsbWindow : public ::testing::Test {
protected:
  void SetUp() override {
    Application->ClearTerminatedForTests();
    form = std::make_unique<TForm1>();
    form->show();
  }
  void TearDown() override {
    form.reset();
    EXPECT_EQ(usbdouble::OpenHandles(), 0);
  }
  void AddFault(sim::FaultRule rule) {
    std::lock_guard lock(state->mutex);
    state->collector.AddFault(std::move(rule));
  }
  // Requests the flooding collector only logged.
  int Ignored() {
    std::lock_guard lock(state->mutex);
    return static_cast<int>(std::count_if(state->collector.Requests().begin(), state->collector.Requests().end(),
                                          [](const sim::RequestRecord &r) { return r.ignored; }));
  }

  timing::ScopedVirtualClock clock;
  ScopedUsbBus bus{clock.clock()};
  std::shared_ptr<sim::SimState> state = std::make_shared<sim::SimState>();
  BoxRecorder boxes;
  std::unique_ptr<TForm1> form;
};

TEST_F(UsbWindow, FindAndDownloadOverAnFt232hWithRtsCts) {
  usbdouble::Chip &chip = bus.AttachCollector({ChipModel::FT232H}, state);
  chip.SetCts(true);

  form->FindButtonClick(nullptr);
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_EQ(form->Memo1->toPlainText().split('\n'),
            (QStringList{"Model: KVL-5140", "Serial number: 51400123", "Collector version: 2.3",
                         "Firmware version: 2.1.7", "CPU Revision 5"}));
  EXPECT_EQ(form->MemoColor(), kVerdictGreen);
  ASSERT_TRUE(form->LoadButton->isEnabled());
  EXPECT_EQ(chip.State(0).baudRate, 6'000'000u);
  EXPECT_EQ(chip.State(0).flow, usbdouble::Flow::RtsCts);

  form->LoadButton->click();
  const RecordedBox success{"The firmware is successfully completed", "Information", 0x2040};
  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{kConfirmation, success}));
  EXPECT_TRUE(Application->Terminated());
  {
    std::lock_guard lock(state->mutex);
    EXPECT_TRUE(state->collector.FileBytes("swap") == sim::test::BootImageBytes())
        << "the collector's swap differs from the image";
  }
  ASSERT_FALSE(RequestLog(*state).empty());
  EXPECT_EQ(RequestLog(*state).back(), "WRQ kernel");
  form.reset();
  EXPECT_TRUE(chip.State(0).kernelDriver) << "the kernel's serial driver is given back";
}

TEST_F(UsbWindow, ChipWithTwoPortsCountsTwoAndTheSearchWarns) {
  bus.Attach({ChipModel::FT2232H, "FTDI", "KVL-5140 Vibration Analyzer", "KV000002"});
  EXPECT_EQ(form->ConnectDevices(), 0u);
  EXPECT_EQ(form->DeviceCount, 2u);
  const std::string surplus =
      "    Found more than one KVL-5140.\r\nDisconnect unnecessary KVL-5140 from USB port\r\n\tand try again.";
  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{{surplus, "Warning", 0x2030}}));
  EXPECT_TRUE(form->Connections.empty());
  EXPECT_FALSE(Application->Terminated());
}

// A bridge that the user may not open, or that another program holds, stays
// listed: Find fails to open it, with the link's text, and standard error
// says why in one line, once however often Find is pressed.
struct RefusedBridgeCase {
  const char *name;
  std::function<void(usbdouble::Chip &)> refuse;
  std::string line;
  friend void PrintTo(const RefusedBridgeCase &c, std::ostream *os) { *os << c.name; }
};

class UsbWindowRefusedBridge : public UsbWindow, public ::testing::WithParamInterface<RefusedBridgeCase> {};

TEST_P(UsbWindowRefusedBridge, FindFailsToOpenAndStandardErrorSaysWhyOnce) {
  const RefusedBridgeCase &c = GetParam();
  c.refuse(bus.AttachCollector({ChipModel::FT232H}, state));

  testing::internal::CaptureStderr();
  form->FindButtonClick(nullptr);
  form->FindButtonClick(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  const RecordedBox failed{"FT_Open failed", "Error", 0x2010};
  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{failed, failed}));
  EXPECT_FALSE(form->LoadButton->isEnabled());
  EXPECT_TRUE(RequestLog(*state).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Causes, UsbWindowRefusedBridge,
    ::testing::Values(
        RefusedBridgeCase{"NoPermission", [](usbdouble::Chip &chip) { chip.RefuseOpen(LIBUSB_ERROR_ACCESS); },
                          "KVL5140_DRIVER=usb: no permission to open the FTDI device at USB bus 1, address 2; add "
                          R"(the udev rule SUBSYSTEM=="usb", ATTRS{idVendor}=="0403", MODE="0660", )"
                          R"(GROUP="plugdev", TAG+="uaccess" to /etc/udev/rules.d/70-kvl5140.rules)"
                          "\n"},
        RefusedBridgeCase{"HeldByAnotherProgram", [](usbdouble::Chip &chip) { chip.HoldElsewhere(true); },
                          "KVL5140_DRIVER=usb: the FTDI device at USB bus 1, address 2 is held by another program\n"}),
    [](const auto &p) { return std::string(p.param.name); });

// A collector whose console trickles without end after "REST", a few bytes
// in every USB packet: each exchange of the worker's is bounded as on the
// tty, a header read then the drain's three passes of a second.
constexpr timing::Milliseconds kTrickledExchangeBound{1000 + 3 * 1000};

// The next Find's identification gives up after its three bounded attempts
// and the window warns.
TEST_F(UsbWindow, FindAfterAConsoleThatNeverStopsWarnsInBoundedTime) {
  bus.AttachCollector({ChipModel::FT232H}, state);
  AddFault({sim::FaultKind::FloodTrickle, sim::kCmdText, "REST", std::nullopt, "", 1});
  form->FindButtonClick(nullptr); // its own console still answers
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_TRUE(form->LoadButton->isEnabled());

  const timing::TimePoint start = timing::Now();
  form->FindButtonClick(nullptr);
  const auto took = std::chrono::duration_cast<timing::Milliseconds>(timing::Now() - start);
  RecordProperty("find_ms", static_cast<int>(took.count()));
  constexpr int kAttempts = 3;
  constexpr timing::Milliseconds kRetryPause{100};
  EXPECT_LE(took, kAttempts * kTrickledExchangeBound + (kAttempts - 1) * kRetryPause);
  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{{LoadStr(2), "KVL-5140 Loader", MB_OK | MB_ICONWARNING}}));
  EXPECT_FALSE(form->LoadButton->isEnabled());
  EXPECT_TRUE(form->FindButton->isEnabled());
}

// From DATA block 5 on the collector trickles and answers nothing: closing
// asks, No goes on, Yes ends the program within one exchange.
TEST_F(UsbWindow, CloseDuringATrickleAsksAndYesEndsWithinAnExchange) {
  bus.AttachCollector({ChipModel::FT232H}, state);
  form->FindButtonClick(nullptr);
  ASSERT_TRUE(form->LoadButton->isEnabled());
  AddFault({sim::FaultKind::FloodTrickle, sim::kCmdData, "", 5, "", 1});

  const FloodClose closed = DownloadAndCloseTwiceDuringAFlood(*form, boxes, [this] { return Ignored(); });
  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{kConfirmation, kInterruptQuestion, kInterruptQuestion}));
  EXPECT_TRUE(Application->Terminated());
  EXPECT_FALSE(form->isVisible());
  const auto afterYes = std::chrono::duration_cast<timing::Milliseconds>(timing::Now() - closed.yesAt);
  RecordProperty("after_yes_ms", static_cast<int>(afterYes.count()));
  EXPECT_LE(afterYes, kTrickledExchangeBound);
  EXPECT_GE(closed.triedAtSecondClose, 4); // after No the worker went on trying
}

} // namespace
} // namespace kvl::test
