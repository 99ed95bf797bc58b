// Find over the scripted collector: the verdict table with the memo's five
// lines, its colour and Download; the warning of a failed block read; Find
// after Find.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStringList>

#include "app/main_form.h"
#include "tests/app/support/box_recorder.h"
#include "tests/app/support/screenshot.h"
#include "tests/app/support/scripted_form.h"

namespace kvl::test {
namespace {

// Writes of one Find, in order: IDENT, GINF, REST, then the console.
constexpr int kRestWrite = 2;

// Fixture over ScriptedFormTest, which supplies the form, the scripted collector, the backend, the
// recorded boxes and the clock; it adds only a helper that reads the memo line by line.
class FindTest : public ScriptedFormTest {
protected:
  // QString::split on '\n' turns an empty memo into one empty string, not an empty list, so the
  // line counts below never compare against zero.
  QStringList MemoLines() const { return form->Memo1->toPlainText().split('\n'); }
};

// Gives names to the two values of the tuple parameter so the body can read c.collectorMajor and
// c.revision.
struct VerdictCase {
  std::int32_t collectorMajor;
  std::int32_t revision; // -1: REST fails; 0: the console gives no number
};

// Collector-version major, CPU revision number.
class VerdictTest : public FindTest, public ::testing::WithParamInterface<std::tuple<int, int>> {};

// Each pair from the table below runs one Find against a collector that answers with that major
// version and stepping line; the memo, its colour and Download are then checked together.
TEST_P(VerdictTest, MemoColourAndDownload) {
  const VerdictCase c{std::get<0>(GetParam()), std::get<1>(GetParam())};
  collector.collectorMajor = c.collectorMajor;
  // With -1 the write at index 2 (REST) fails, so no stepping line is read; with 0 the stepping
  // line carries no number; otherwise it carries the revision itself.
  if (c.revision == -1)
    backend->Fail("FT_Write", FT_IO_ERROR, kRestWrite);
  else if (c.revision == 0)
    collector.steppingAnswer = "stepping\t: unknown";
  else
    collector.steppingAnswer = "stepping\t: " + std::to_string(c.revision);

  form->FindButtonClick(nullptr);

  // Only collector major 2 with revision 5 or 6 is a fit. For example, Major2Rev5 is green,
  // Major3Rev5 and Major2Rev7 are red, and both -1 and 0 are always red.
  const bool green = c.collectorMajor == 2 && (c.revision == 5 || c.revision == 6);
  // No box appears even when REST fails, so the failure shows only through the red verdict and the
  // revision -1.
  EXPECT_TRUE(boxes.boxes.empty());
  // The form keeps the case's own value, including -1 and 0, and the fifth memo line prints it as
  // it stands, e.g. "CPU Revision -1".
  EXPECT_EQ(form->CpuRevMinor, c.revision);
  EXPECT_EQ(MemoLines(), (QStringList{"Model: KVL-5140", "Serial number: 51400123",
                                      QString("Collector version: %1.3").arg(c.collectorMajor),
                                      "Firmware version: 2.1.7", QString("CPU Revision %1").arg(c.revision)}));
  EXPECT_EQ(form->MemoColor(), green ? kVerdictGreen : kVerdictRed);
  EXPECT_EQ(form->LoadButton->isEnabled(), green);
  EXPECT_TRUE(form->FindButton->isEnabled());
  // Exactly one connection exists after Find, and its buffer is the form's boot image.
  ASSERT_EQ(form->Connections.size(), 1u);
  EXPECT_EQ(form->Connections.back().Buffer, form->BootImage);
}

// Combine gives 4 × 6 = 24 cases. The name spells -1 as "Minus1" because gtest accepts only
// letters, digits and underscores in parameter names, e.g. Major258RevMinus1.
INSTANTIATE_TEST_SUITE_P(Table, VerdictTest,
                         ::testing::Combine(::testing::Values(2, 3, 0, 258), ::testing::Values(4, 5, 6, 7, -1, 0)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>> &p) {
                           return "Major" + std::to_string(std::get<0>(p.param)) + "Rev" +
                                  (std::get<1>(p.param) < 0 ? std::string("Minus1")
                                                            : std::to_string(std::get<1>(p.param)));
                         });

// One drawn case: a stepping answer, the memo colour expected on screen, and whether Download
// should look enabled.
struct ScreenshotCase {
  const char *name;
  const char *steppingAnswer;
  QColor memo; // the verdict's colour as drawn
  bool download;
};

class FoundScreenshotTest : public FindTest, public ::testing::WithParamInterface<ScreenshotCase> {};

// What the window shows after Find: the memo in the verdict's colour with the
// collector's lines on it, and Download drawn enabled only for a fit.
TEST_P(FoundScreenshotTest, ShowsTheVerdict) {
  const ScreenshotCase &c = GetParam();
  collector.steppingAnswer = c.steppingAnswer;
  form->show();
  form->FindButtonClick(nullptr);
  QApplication::processEvents();
  // The screenshot is saved under the case's name and must match the form's fixed 424×168 size
  // before any pixel is read.
  const QImage shot = SavedScreenshot(*form, std::string("main_form_found_") + c.name + ".png");
  ASSERT_EQ(shot.size(), QSize(424, 168));

  // Below the five lines and right of them the memo shows its colour alone.
  const QRect memo = AreaOf(*form->Memo1, 3);
  // The pixel four in from the bottom-right corner of the memo area lies below and right of all
  // five lines, so it shows only the verdict colour.
  EXPECT_EQ(shot.pixelColor(memo.bottomRight() - QPoint(4, 4)), c.memo);
  // The top half of the memo holds the first lines, so it must carry some ink against the verdict
  // colour.
  const QRect firstLines(memo.topLeft(), QSize(memo.width(), memo.height() / 2));
  EXPECT_GT(InkIn(shot, firstLines, c.memo), 0);
  // Lower DarkestIn values are darker. Enabled text must be darker than kDarkText, and greyed
  // Download must be lighter than Find by more than kGreyedLighter.
  const int find = DarkestIn(shot, AreaOf(*form->FindButton, kButtonFrame));
  const int download = DarkestIn(shot, AreaOf(*form->LoadButton, kButtonFrame));
  EXPECT_LT(find, kDarkText);
  if (c.download)
    EXPECT_LT(download, kDarkText);
  else
    EXPECT_GT(download, find + kGreyedLighter);
}

INSTANTIATE_TEST_SUITE_P(Verdicts, FoundScreenshotTest,
                         ::testing::Values(ScreenshotCase{"green", "stepping\t: 5", QColor(0x80, 0xFF, 0x80), true},
                                           ScreenshotCase{"red", "stepping\t: 4", QColor(0xFF, 0x80, 0x80), false}),
                         [](const ::testing::TestParamInfo<ScreenshotCase> &p) { return std::string(p.param.name); });

// A firmware major other than 2 makes Find ask the console for the revision. "Rev. 1.6" splits
// into major 1 and minor 6, and 6 gives a green verdict.
TEST_F(FindTest, RevisionQueryWhenTheFirmwareMajorIsNotTwo) {
  collector.firmware[0] = 3;
  collector.revisionAnswer = "CPU revision\t: Rev. 1.6";
  form->FindButtonClick(nullptr);
  EXPECT_EQ(form->CpuRevMajor, 1);
  EXPECT_EQ(form->CpuRevMinor, 6);
  // The console sees the revision query first, then "Test".
  EXPECT_EQ(collector.consoleWrites, (std::vector<std::string>{"cat /proc/cpuinfo | grep Rev.\n", "Test\n"}));
  EXPECT_EQ(form->MemoColor(), kVerdictGreen);
  EXPECT_EQ(MemoLines().back(), "CPU Revision 6");
}

// When GINF gets no answer, a warning box appears and the earlier memo text stays untouched.
TEST_F(FindTest, FailedBlockReadWarnsThatTheCollectorIsNotConnected) {
  form->Memo1->setPlainText("from before");
  collector.answerGinf = false;
  form->FindButtonClick(nullptr);
  // Caption and flags are checked together with the text, so a box with the right words but
  // another icon still fails.
  EXPECT_EQ(boxes.boxes,
            (std::vector<RecordedBox>{{"Collector is not connected to USB", "KVL-5140 Loader", MB_OK | MB_ICONWARNING}}));
  EXPECT_EQ(form->Memo1->toPlainText(), "from before");
  EXPECT_FALSE(form->LoadButton->isEnabled());
  EXPECT_TRUE(form->FindButton->isEnabled());
  // The connection stays, open and bound, until the next search.
  ASSERT_EQ(form->Connections.size(), 1u);
  EXPECT_TRUE(form->Connections.back().Opened);
  EXPECT_EQ(form->Connections.back().Buffer, form->BootImage);
  // Three attempts, two pauses of 100 ms.
  EXPECT_EQ(clock->Sleeps(), (std::vector<timing::Milliseconds>{timing::Milliseconds(100), timing::Milliseconds(100)}));
}

// The first Find is green. A second Find that reads stepping 4 must switch Download off and
// replace the memo, still five lines, rather than add to it.
TEST_F(FindTest, SecondFindDisablesDownloadUntilItsOwnVerdict) {
  form->FindButtonClick(nullptr);
  ASSERT_TRUE(form->LoadButton->isEnabled());
  collector.steppingAnswer = "stepping\t: 4";
  form->FindButtonClick(nullptr);
  EXPECT_FALSE(form->LoadButton->isEnabled());
  EXPECT_EQ(MemoLines().size(), 5);
  EXPECT_EQ(MemoLines().back(), "CPU Revision 4");
  EXPECT_EQ(form->MemoColor(), kVerdictRed);
}

// When no device is listed, a box captioned "Warning" appears, while the memo and its green colour
// from the earlier run remain. Only Download being disabled shows that the verdict no longer
// holds.
TEST_F(FindTest, NoCollectorAfterAGreenRunLeavesTheMemoAndDisablesDownload) {
  form->FindButtonClick(nullptr);
  ASSERT_TRUE(form->LoadButton->isEnabled());
  const QString memo = form->Memo1->toPlainText();
  backend->listStatus = FT_DEVICE_NOT_FOUND;
  form->FindButtonClick(nullptr);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].caption, "Warning");
  EXPECT_EQ(form->Memo1->toPlainText(), memo);
  EXPECT_EQ(form->MemoColor(), kVerdictGreen);
  EXPECT_FALSE(form->LoadButton->isEnabled());
  EXPECT_TRUE(form->FindButton->isEnabled());
}

} // namespace
} // namespace kvl::test
