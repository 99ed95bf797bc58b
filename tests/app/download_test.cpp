// Find and Download through the simulated collector in-process: the whole
// road to the end of the program, its phases and progress, and every way a
// download can fail or be interrupted.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "app/main_form.h"
#include "platform/gui/application.h"
#include "platform/resources.h"
#include "platform/time_seam.h"
#include "resources/string_table.h"
#include "tests/app/support/box_recorder.h"
#include "tests/app/support/flood_close.h"
#include "tests/app/support/sim_device.h"

namespace kvl::test {
namespace {

constexpr std::uint32_t kImageSize = 2598364;
constexpr std::uint32_t kBlock = 32748;
const RecordedBox kConfirmation{LoadStr(7), "KVL-5140 Loader", MB_YESNO | MB_ICONQUESTION};
const RecordedBox kSuccess{"The firmware is successfully completed", "Information", 0x2040};
const RecordedBox kInterrupt = kInterruptQuestion;

// What the window showed on one pass of the wait.
struct Sample {
  QString state;
  QString label;
  bool barHidden = false;
};

// Looks at the window each time the wait lets messages through.
class Sampler {
public:
  explicit Sampler(TForm1 &form) {
    QObject::connect(&timer_, &QTimer::timeout, [this, &form] {
      samples.push_back({form.StateLabel->text(), form.LoadLabel->text(), form.LoadProgressBar->isHidden()});
      if (onSample)
        onSample(samples.back());
    });
    timer_.start(0);
  }
  std::vector<Sample> samples;
  std::function<void(const Sample &)> onSample;

private:
  QTimer timer_;
};

// The two numbers of "(N from M)".
std::pair<long, long> Counts(const QString &label) {
  static const QRegularExpression pattern(R"(^\((\d+) from (\d+)\)$)");
  const QRegularExpressionMatch match = pattern.match(label);
  if (!match.hasMatch())
    return {-1, -1};
  return {match.captured(1).toLong(), match.captured(2).toLong()};
}

std::vector<std::uint8_t> BootImageBytes() {
  const resources::ResourceInfo info = resources::FindResource("KVL5140", "LOADBIN");
  const auto *data = static_cast<const std::uint8_t *>(resources::LockResource(resources::LoadResource(info)));
  return {data, data + resources::SizeofResource(info)};
}

class DownloadTest : public ::testing::Test {
protected:
  void SetUp() override {
    Application->ClearTerminatedForTests();
    form = std::make_unique<TForm1>();
    form->show();
    form->FindButtonClick(nullptr);
    ASSERT_TRUE(form->LoadButton->isEnabled()) << "the simulated collector fits the firmware";
    ASSERT_TRUE(boxes.boxes.empty());
  }
  void TearDown() override { form.reset(); }

  void Download() { form->LoadButton->click(); }
  TKVL5140Connection &Connection() { return form->Connections.back(); }
  void AddFault(sim::FaultRule rule) {
    std::lock_guard lock(device.state->mutex);
    device.state->collector.AddFault(std::move(rule));
  }
  void FlipReadBackByte(std::size_t offset) {
    std::lock_guard lock(device.state->mutex);
    device.state->collector.Config().readBack = sim::ReadBackShape{"swap", offset, 0};
  }
  // The collector stops answering DATA block `block` (the worker keeps
  // sending it) until Unstall: a transfer that cannot end before the test has
  // looked at the window.
  void StallAt(std::uint32_t block) { AddFault({sim::FaultKind::Silence, sim::kCmdData, "", block, "", -1}); }
  void Unstall() {
    std::lock_guard lock(device.state->mutex);
    device.state->collector.Config().faults.clear();
  }
  bool Sent(const std::string &request) {
    const std::vector<std::string> log = device.RequestLog();
    return std::find(log.begin(), log.end(), request) != log.end();
  }
  void ExpectButtonsDisabled() {
    EXPECT_FALSE(form->FindButton->isEnabled());
    EXPECT_FALSE(form->LoadButton->isEnabled());
    EXPECT_FALSE(form->CloseButton->isEnabled());
  }
  bool WorkerEnded() { return form->ThreadHandle->Id() == std::thread::id(); }

  timing::ScopedVirtualClock clock;
  ScopedSimDevice device;
  BoxRecorder boxes;
  std::unique_ptr<TForm1> form;
};

TEST_F(DownloadTest, WritesVerifiesStartsTheUpdateAndEnds) {
  Sampler sampler(*form);
  // The write waits half-way until the window has shown its progress twice.
  StallAt(40);
  int transferSamples = 0;
  sampler.onSample = [&](const Sample &s) {
    if (s.state == "File transfer" && ++transferSamples == 2)
      Unstall();
  };
  QString stateAtSuccess;
  boxes.onBox = [&](const RecordedBox &box) {
    if (box == kSuccess)
      stateAtSuccess = form->StateLabel->text();
  };
  Download();

  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{kConfirmation, kSuccess}));
  EXPECT_TRUE(Application->Terminated());
  EXPECT_EQ(stateAtSuccess, "Data verification");
  EXPECT_EQ(device.File("swap"), BootImageBytes());
  ExpectButtonsDisabled();

  // The update's request is the last thing sent, and nothing drives it.
  const std::vector<std::string> log = device.RequestLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "WRQ kernel");
  form.reset();
  EXPECT_EQ(device.RequestLog().back(), "WRQ kernel");

  // Phases and progress as the wait showed them: "Write request" is replaced
  // before the window is next serviced; the bar is hidden throughout.
  ASSERT_FALSE(sampler.samples.empty());
  std::vector<QString> phases;
  long lastWritten = -1;
  std::vector<long> written;
  long firstVerified = -1;
  for (const Sample &s : sampler.samples) {
    if (phases.empty() || phases.back() != s.state)
      phases.push_back(s.state);
    EXPECT_TRUE(s.barHidden);
    const auto [position, total] = Counts(s.label);
    EXPECT_EQ(total, kImageSize) << s.label.toStdString();
    if (s.state == "File transfer") {
      EXPECT_GE(position, lastWritten);
      lastWritten = position;
      written.push_back(position);
    } else if (firstVerified < 0) {
      firstVerified = position;
    }
  }
  EXPECT_EQ(phases, (std::vector<QString>{"File transfer", "Data verification"}));
  ASSERT_GE(written.size(), 2u);
  EXPECT_LT(written.front(), static_cast<long>(kImageSize));
  EXPECT_GE(firstVerified, static_cast<long>(kBlock)); // the read request verified block 1 already
}

TEST_F(DownloadTest, AnsweringNoSendsNothing) {
  boxes.answer = [](const RecordedBox &) { return IDNO; };
  const std::size_t before = device.Requests().size();
  Download();
  EXPECT_EQ(boxes.boxes, std::vector<RecordedBox>{kConfirmation});
  EXPECT_EQ(device.Requests().size(), before);
  EXPECT_TRUE(form->FindButton->isEnabled());
  EXPECT_TRUE(form->LoadButton->isEnabled());
  EXPECT_TRUE(form->CloseButton->isEnabled());
  EXPECT_TRUE(form->StateLabel->text().isEmpty());
  EXPECT_FALSE(Application->Terminated());
}

TEST_F(DownloadTest, WaitWithTheTransferAlreadyDoneTouchesNothing) {
  form->LoadLabel->setText("untouched");
  Connection().Done = true;
  EXPECT_TRUE(form->WaitTransfer());
  EXPECT_EQ(form->LoadLabel->text(), "untouched");
  EXPECT_EQ(form->LoadProgressBar->maximum(), 4194304);
  EXPECT_EQ(form->LoadProgressBar->value(), 0);
}

// The refusal goes out once: a second write request would be carried out and
// empty "swap" while the user is told it was refused.
TEST_F(DownloadTest, ErrorAnswerToTheSwapRequestIsShownAndEnds) {
  const std::vector<std::uint8_t> kept(1000, 0x3C);
  {
    std::lock_guard lock(device.state->mutex);
    device.state->collector.SetFile("swap", kept);
  }
  AddFault({sim::FaultKind::Error, sim::kCmdWrq, "swap", std::nullopt, "File system is read-only", 1});
  const std::size_t before = device.Requests().size();
  Download();
  EXPECT_EQ(device.RequestLog(before), std::vector<std::string>{"WRQ swap [error]"});
  EXPECT_EQ(device.File("swap"), kept);
  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{kConfirmation, {"File system is read-only", "Error", 0x2010}}));
  EXPECT_TRUE(Application->Terminated());
  EXPECT_TRUE(WorkerEnded());
  EXPECT_FALSE(Sent("RRQ swap"));
  ExpectButtonsDisabled();
  EXPECT_TRUE(form->LoadProgressBar->isHidden());
}

TEST_F(DownloadTest, DifferenceInTheFirstBlockReadBackIsShownByTheApplication) {
  FlipReadBackByte(10);
  Download();
  EXPECT_EQ(boxes.boxes,
            (std::vector<RecordedBox>{kConfirmation, {"Unexpected exception of an unknown kind.", "LoaderKVL5140", MB_OK | MB_ICONERROR}}));
  EXPECT_FALSE(Application->Terminated());
  EXPECT_EQ(form->StateLabel->text(), "Data verification");
  ExpectButtonsDisabled();
  EXPECT_FALSE(Connection().IsIdle()); // left reading
  EXPECT_FALSE(Sent("WRQ kernel"));

  // Closing now asks first; No keeps the window.
  boxes.answer = [](const RecordedBox &box) { return box == kInterrupt ? IDNO : IDOK; };
  EXPECT_FALSE(form->close());
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(Application->Terminated());
  boxes.answer = {};
  EXPECT_TRUE(form->close());
  EXPECT_TRUE(Application->Terminated());
  EXPECT_TRUE(WorkerEnded());
  EXPECT_EQ(boxes.boxes.size(), 4u);
  EXPECT_EQ(boxes.boxes[2], kInterrupt);
  EXPECT_EQ(boxes.boxes[3], kInterrupt);
}

TEST_F(DownloadTest, RefusedReadRequestLeavesTheWindowOpen) {
  // The wait is told the write has ended while it still runs: the read
  // request then finds a transfer under way.
  StallAt(3);
  Sampler sampler(*form);
  bool told = false;
  sampler.onSample = [&](const Sample &s) {
    if (!told && s.state == "File transfer") {
      told = true;
      Connection().Done = true;
    }
  };
  Download();
  EXPECT_EQ(boxes.boxes,
            (std::vector<RecordedBox>{
                kConfirmation, {"Failed to open file. Error: Attempt to restart incomplete transaction", "Error", 0x2010}}));
  EXPECT_FALSE(Application->Terminated());
  EXPECT_EQ(form->StateLabel->text(), "Data verification");
  ExpectButtonsDisabled();
  EXPECT_FALSE(Sent("RRQ swap"));
}

// A failure that ends the download: its error box after the confirmation,
// then the end of the worker and of the program, with the buttons left
// disabled and the requests after the failure never sent.
struct FailureCase {
  const char *name;
  std::optional<sim::FaultRule> fault;
  std::optional<std::size_t> flippedByte; // of the read-back
  std::optional<int> failedWritesFrom;    // counted from the confirmation on
  std::string shown;
  std::string lastRequest; // "": nothing of the download reached the collector
  bool barHidden;
};

class DownloadFailureTest : public DownloadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailureTest, IsShownAndEndsTheProgram) {
  const FailureCase &c = GetParam();
  if (c.fault)
    AddFault(*c.fault);
  if (c.flippedByte)
    FlipReadBackByte(*c.flippedByte);
  if (c.failedWritesFrom)
    device.backend->FailWritesFrom(*c.failedWritesFrom, FT_IO_ERROR);
  const std::size_t before = device.Requests().size();

  Download();

  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{kConfirmation, {c.shown, "Error", 0x2010}}));
  EXPECT_TRUE(Application->Terminated());
  EXPECT_TRUE(WorkerEnded());
  ExpectButtonsDisabled();
  EXPECT_EQ(form->LoadProgressBar->isHidden(), c.barHidden);
  const std::vector<std::string> download = device.RequestLog(before);
  if (c.lastRequest.empty())
    EXPECT_TRUE(download.empty());
  else
    EXPECT_EQ(download.empty() ? "" : download.back(), c.lastRequest);
}

const std::string kWriteFailure = "Error while writing into FTDI file code4";

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadFailureTest,
    ::testing::Values(
        FailureCase{"DifferenceInALaterBlock", std::nullopt, 4 * kBlock + 10, std::nullopt, "Verified data mismatch",
                    "ACK 4", true},
        // The device said no to starting the update: that must not pass as success.
        FailureCase{"RefusedKernelRequest",
                    sim::FaultRule{sim::FaultKind::Error, sim::kCmdWrq, "kernel", std::nullopt, "Busy", -1},
                    std::nullopt, std::nullopt, "Busy", "WRQ kernel [error]", true},
        // The write request is write 0 (on the GUI thread), DATA block 1 write 1.
        FailureCase{"DriverFailureInTheWorker", std::nullopt, std::nullopt, 2, kWriteFailure, "DATA 1 32748", true},
        FailureCase{"DriverFailureOfARequestStart", std::nullopt, std::nullopt, 0, kWriteFailure, "", false}),
    [](const ::testing::TestParamInfo<FailureCase> &p) { return std::string(p.param.name); });

// Closes the window once during the file transfer (which a stall keeps going).
void CloseDuringTheTransfer(Sampler &sampler, TForm1 &form) {
  sampler.onSample = [&form, closed = false](const Sample &s) mutable {
    if (closed || s.state != "File transfer")
      return;
    closed = true;
    form.close();
  };
}

TEST_F(DownloadTest, CloseDuringTheTransferAnsweredNoGoesOn) {
  StallAt(3);
  Sampler sampler(*form);
  CloseDuringTheTransfer(sampler, *form);
  boxes.answer = [](const RecordedBox &box) { return box == kInterrupt ? IDNO : (box.flags & MB_YESNO) ? IDYES : IDOK; };
  bool visibleAtSuccess = false;
  boxes.onBox = [&](const RecordedBox &box) {
    if (box == kInterrupt)
      Unstall();
    if (box == kSuccess)
      visibleAtSuccess = form->isVisible();
  };
  Download();
  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{kConfirmation, kInterrupt, kSuccess}));
  EXPECT_TRUE(visibleAtSuccess);
  EXPECT_EQ(device.File("swap"), BootImageBytes());
  EXPECT_EQ(device.RequestLog().back(), "WRQ kernel");
}

TEST_F(DownloadTest, CloseDuringTheTransferAnsweredYesEnds) {
  StallAt(3);
  Sampler sampler(*form);
  CloseDuringTheTransfer(sampler, *form);
  Download();
  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{kConfirmation, kInterrupt}));
  EXPECT_TRUE(Application->Terminated());
  EXPECT_TRUE(WorkerEnded());
  EXPECT_FALSE(form->isVisible());
  EXPECT_FALSE(Sent("RRQ swap"));
  EXPECT_FALSE(Sent("WRQ kernel"));
  // Ended, not killed: the connection outlives the worker and goes with the form.
  const std::size_t sent = device.Requests().size();
  form.reset();
  EXPECT_EQ(device.Requests().size(), sent);
}

// ---- a collector that never falls quiet ----

// One exchange with a talking collector: the header's time-out, then the
// drain's three passes of a second each.
constexpr timing::Milliseconds kFloodedExchangeBound{1000 + 3 * 1000};

class FloodTest : public DownloadTest {
protected:
  int Ignored() {
    int ignored = 0;
    for (const sim::RequestRecord &r : device.Requests())
      ignored += r.ignored ? 1 : 0;
    return ignored;
  }
};

// From DATA block 5 on the collector talks and answers nothing. The window
// stays serviced: closing it asks, No goes on (the worker keeps trying), Yes
// ends the program once the worker's current exchange is through.
TEST_F(FloodTest, CloseDuringTheFloodAsksAndYesEndsWithinAnExchange) {
  AddFault({sim::FaultKind::FloodLines, sim::kCmdData, "", 5, "", 1});
  const FloodClose closed = DownloadAndCloseTwiceDuringAFlood(*form, boxes, [this] { return Ignored(); });
  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{kConfirmation, kInterrupt, kInterrupt}));
  EXPECT_TRUE(Application->Terminated());
  EXPECT_TRUE(WorkerEnded());
  EXPECT_FALSE(form->isVisible());
  EXPECT_LE(timing::Now() - closed.yesAt, kFloodedExchangeBound);
  EXPECT_GE(closed.triedAtSecondClose, 4); // after No the worker went on trying
  EXPECT_FALSE(Sent("RRQ swap"));
}

// The console after "REST" never stops talking: the next Find's
// identification gives up after its three bounded attempts with the warning.
TEST_F(FloodTest, FindAfterAConsoleThatNeverStopsWarnsInBoundedTime) {
  AddFault({sim::FaultKind::FloodLines, sim::kCmdText, "REST", std::nullopt, "", 1});
  form->FindButtonClick(nullptr); // its own console still answers
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_TRUE(form->LoadButton->isEnabled());

  const timing::TimePoint start = timing::Now();
  form->FindButtonClick(nullptr);
  constexpr int kAttempts = 3;
  constexpr timing::Milliseconds kRetryPause{100};
  EXPECT_LE(timing::Now() - start, kAttempts * kFloodedExchangeBound + (kAttempts - 1) * kRetryPause);
  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{{LoadStr(2), "KVL-5140 Loader", MB_OK | MB_ICONWARNING}}));
  EXPECT_FALSE(form->LoadButton->isEnabled());
  EXPECT_TRUE(form->FindButton->isEnabled());
}

TEST_F(DownloadTest, ClosingWhileIdleEndsWithoutAQuestion) {
  EXPECT_TRUE(form->close());
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_TRUE(Application->Terminated());
}

TEST(DownloadWindow, ClosingWithoutAConnectionEndsWithoutAQuestion) {
  Application->ClearTerminatedForTests();
  BoxRecorder boxes;
  TForm1 form;
  form.show();
  form.CloseButton->click();
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_TRUE(Application->Terminated());
  EXPECT_FALSE(form.isVisible());
}

// ---- the worker's own box holds up the worker alone ----

// A driver failure in the worker with its box shown for real: the test looks
// at the window while the box is open, and answers it through its button.
class WorkerBoxTest : public DownloadTest {
protected:
  void SetUp() override {
    DownloadTest::SetUp();
    device.backend->FailWritesFrom(2, FT_IO_ERROR); // DATA block 1, in the worker
    boxes.answer = [](const RecordedBox &box) -> std::optional<int> {
      if (box == kFailure)
        return std::nullopt;
      return (box.flags & MB_YESNO) ? IDYES : IDOK;
    };
  }
  static QMessageBox *OpenFailureBox() {
    for (QWidget *widget : QApplication::topLevelWidgets()) {
      auto *box = qobject_cast<QMessageBox *>(widget);
      if (box != nullptr && box->isVisible() && box->text().toStdString() == kFailure.text)
        return box;
    }
    return nullptr;
  }
  // While the box is open: whether a modal box blocks the window, and how
  // often the wait brought the progress label up to date, which only its
  // passes do. then runs after a number of turns; should the box still be
  // open as many turns later (a box that holds up the window's wait), it is
  // answered, so that the test ends.
  void WatchWhileOpen(Sampler &sampler, std::function<void(QMessageBox &)> then) {
    sampler.onSample = [this, then = std::move(then), turns = 0](const Sample &s) mutable {
      QMessageBox *box = OpenFailureBox();
      if (box == nullptr)
        return;
      ++turns;
      if (turns == 2 * kTurnsWhileOpen)
        box->button(QMessageBox::Ok)->click();
      if (turns > kTurnsWhileOpen)
        return;
      blocked |= QApplication::activeModalWidget() != nullptr;
      if (s.label != "stale")
        refreshes += turns > 1;
      form->LoadLabel->setText("stale");
      if (turns == kTurnsWhileOpen)
        then(*box);
    };
  }

  static constexpr int kTurnsWhileOpen = 20;
  static inline const RecordedBox kFailure{"Error while writing into FTDI file code4", "Error", 0x2010};
  bool blocked = false;
  int refreshes = 0;
};

TEST_F(WorkerBoxTest, WindowIsServicedWhileItIsOpenAndItsDismissalEnds) {
  Sampler sampler(*form);
  WatchWhileOpen(sampler, [](QMessageBox &box) { box.button(QMessageBox::Ok)->click(); });
  Download();
  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{kConfirmation, kFailure}));
  EXPECT_FALSE(blocked);
  EXPECT_GT(refreshes, kTurnsWhileOpen / 2);
  EXPECT_EQ(OpenFailureBox(), nullptr);
  EXPECT_TRUE(Application->Terminated());
  EXPECT_TRUE(WorkerEnded());
  EXPECT_FALSE(Sent("RRQ swap"));
}

TEST_F(WorkerBoxTest, ClosingTheWindowWhileItIsOpenEnds) {
  Sampler sampler(*form);
  WatchWhileOpen(sampler, [this](QMessageBox &) { form->close(); });
  Download();
  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{kConfirmation, kFailure, kInterrupt}));
  EXPECT_FALSE(blocked);
  EXPECT_TRUE(Application->Terminated());
  EXPECT_TRUE(WorkerEnded());
  EXPECT_FALSE(form->isVisible());
  // The box that nobody answered goes with the window.
  form.reset();
  EXPECT_EQ(OpenFailureBox(), nullptr);
}

} // namespace
} // namespace kvl::test
