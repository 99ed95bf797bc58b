// The window as it starts: texts, fonts, geometry, states, tab order, the
// fit of every text, a screenshot; the command line; a worker that cannot
// be created.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QStyle>
#include <memory>
#include <string>
#include <system_error>

#include "app/main_form.h"
#include "platform/gui/application.h"
#include "tests/app/support/box_recorder.h"
#include "tests/app/support/screenshot.h"

namespace kvl::test {
namespace {

// Each test gets a new form. The terminated flag on the shared Application is cleared first, so an
// ending left by another test, such as the worker-creation one, cannot carry over into
// Terminated().
class FormTest : public ::testing::Test {
protected:
  void SetUp() override {
    Application->ClearTerminatedForTests();
    form = std::make_unique<TForm1>();
  }
  // Declared before form, so boxes is built first and destroyed after the form; any box shown
  // while the form is torn down still has a recorder.
  BoxRecorder boxes;
  std::unique_ptr<TForm1> form;
};

TEST_F(FormTest, StartState) {
  EXPECT_EQ(form->windowTitle(), "KVL-5140 Loader");
  EXPECT_EQ(form->Label1->text(), "Device");
  EXPECT_EQ(form->Label2->text(), "KVL-5140 Firmware");
  EXPECT_EQ(form->Label3->text(), "Version 2.3.2 English language");
  EXPECT_TRUE(form->Label3->font().bold());
  EXPECT_TRUE(form->StateLabel->font().bold());
  EXPECT_FALSE(form->Label1->font().bold());
  EXPECT_FALSE(form->Label2->font().bold());
  EXPECT_FALSE(form->LoadLabel->font().bold());
  EXPECT_EQ(form->FindButton->text(), "Find");
  EXPECT_EQ(form->LoadButton->text(), "Download");
  EXPECT_EQ(form->CloseButton->text(), "Exit");
  EXPECT_TRUE(form->FindButton->isEnabled());
  EXPECT_FALSE(form->LoadButton->isEnabled());
  EXPECT_TRUE(form->CloseButton->isEnabled());
  EXPECT_TRUE(form->Memo1->toPlainText().isEmpty());
  EXPECT_TRUE(form->Memo1->isReadOnly());
  EXPECT_TRUE(form->StateLabel->text().isEmpty());
  EXPECT_TRUE(form->LoadLabel->text().isEmpty());
  EXPECT_EQ(form->LoadProgressBar->minimum(), 0);
  // The bar's range runs from 0 to 4194304, which is 4 × 1024 × 1024.
  EXPECT_EQ(form->LoadProgressBar->maximum(), 4194304);
  EXPECT_EQ(form->LoadProgressBar->value(), 0);
  EXPECT_FALSE(form->LoadProgressBar->isHidden());
  EXPECT_TRUE(form->Connections.empty());
  EXPECT_NE(form->BootImage, nullptr);
  // The constructor has already created the traffic worker, and the stored ThreadId is that
  // worker's own Id.
  EXPECT_NE(form->ThreadHandle, nullptr);
  EXPECT_EQ(form->ThreadId, form->ThreadHandle->Id());
  EXPECT_FALSE(form->LogFlag);
  EXPECT_FALSE(form->DumpFlag);
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_FALSE(Application->Terminated());
}

// Minimum, maximum and current size are all equal, so the window cannot be resized; without the
// minimize and maximize hints only close and the system menu remain.
TEST_F(FormTest, FixedDialogAtItsDesignedPlace) {
  EXPECT_EQ(form->size(), QSize(424, 168));
  EXPECT_EQ(form->minimumSize(), QSize(424, 168));
  EXPECT_EQ(form->maximumSize(), QSize(424, 168));
  EXPECT_EQ(form->pos(), QPoint(404, 432));
  const Qt::WindowFlags flags = form->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(QFontInfo(form->font()).family(), "DejaVu Sans");
}


// Each rectangle is x, y, width and height in form coordinates.
TEST_F(FormTest, ComponentsStandWhereTheLayoutPutsThem) {
  const std::vector<std::pair<QWidget *, QRect>> layout = {
      {form->Memo1, {8, 24, 208, 106}},
      {form->FindButton, {8, 136, 75, 25}},    {form->Label3, {222, 28, 192, 19}},
      {form->LoadButton, {222, 49, 75, 25}},   {form->StateLabel, {224, 80, 192, 19}},
      {form->LoadLabel, {222, 100, 3, 13}},    {form->LoadProgressBar, {222, 114, 194, 16}},
      {form->CloseButton, {222, 136, 75, 25}},
  };
  for (const auto &[widget, rect] : layout) {
    // Labels sized to their text keep their place; their size follows the text.
    EXPECT_EQ(widget->geometry(), rect) << widget->objectName().toStdString();
  }
  // Label1 and Label2 size themselves to their text, so only their positions are fixed.
  EXPECT_EQ(form->Label1->pos(), QPoint(8, 8));
  EXPECT_EQ(form->Label2->pos(), QPoint(222, 8));
}

// The bar takes no focus, so Tab runs over the three buttons and the memo.
TEST_F(FormTest, TabOrderRunsFindDownloadExitMemo) {
  // Follows nextInFocusChain until it reaches a widget whose focus policy includes the TabFocus
  // bit, skipping everything that takes no Tab focus.
  const auto nextTabStop = [](QWidget *widget) {
    do
      widget = widget->nextInFocusChain();
    while (!(widget->focusPolicy() & Qt::TabFocus));
    return widget;
  };
  // FindButton appears again at the end, so the last pair checks that Tab wraps from the memo back
  // to Find.
  const std::vector<QWidget *> order = {form->FindButton, form->LoadButton, form->CloseButton, form->Memo1,
                                        form->FindButton};
  // Five entries give four checked pairs.
  for (std::size_t i = 0; i + 1 < order.size(); ++i)
    EXPECT_EQ(nextTabStop(order[i]), order[i + 1]) << order[i]->objectName().toStdString();
  EXPECT_EQ(form->LoadProgressBar->focusPolicy(), Qt::NoFocus);
}

// Every text the window shows fits its control unclipped.
TEST_F(FormTest, EveryTextFitsItsControl) {
  // Sets the text and compares the label's size hint with its fixed geometry. The label is left
  // showing the last text it was given.
  const auto fitsLabel = [](QLabel *label, const QString &text) {
    label->setText(text);
    const QSize need = label->sizeHint();
    EXPECT_LE(need.width(), label->width()) << text.toStdString();
    EXPECT_LE(need.height(), label->height()) << text.toStdString();
  };
  fitsLabel(form->Label3, "Version 2.3.2 English language");
  // The three phase texts StateLabel can show during a download.
  for (const char *phase : {"Write request", "File transfer", "Data verification"})
    fitsLabel(form->StateLabel, phase);

  // Labels sized to their text stay inside the form and within their height.
  form->LoadLabel->setText("(2598364 from 2598364)");
  form->LoadLabel->adjustSize();
  for (QLabel *label : {form->Label1, form->Label2, form->LoadLabel}) {
    // QRect::right() is x + width − 1, so the comparison allows the label to reach the form's last
    // column.
    EXPECT_LE(label->geometry().right(), form->width()) << label->objectName().toStdString();
    EXPECT_LE(label->sizeHint().height(), 13) << label->objectName().toStdString();
  }
  EXPECT_LE(form->Label1->width(), 38 + 8);

  // Each button must fit its text advance plus the style's button margin on both sides.
  const int margin = form->style()->pixelMetric(QStyle::PM_ButtonMargin);
  for (QPushButton *button : {form->FindButton, form->LoadButton, form->CloseButton}) {
    const QFontMetrics metrics(button->font());
    EXPECT_LE(metrics.horizontalAdvance(button->text()) + 2 * margin, button->width()) << button->text().toStdString();
    EXPECT_LE(metrics.height(), button->height());
  }
}

TEST_F(FormTest, ScreenshotOfTheStartWindow) {
  form->show();
  QApplication::processEvents();
  const QImage shot = SavedScreenshot(*form, "main_form_start.png");
  ASSERT_EQ(shot.size(), QSize(424, 168));
  const QColor window = form->palette().color(QPalette::Window);

  // The memo is white and empty: no verdict yet.
  const QColor memo = ColourInside(shot, *form->Memo1);
  // The memo background is plain white before any Find, and no ink stands out against it.
  EXPECT_EQ(memo, QColor(Qt::white));
  EXPECT_EQ(InkIn(shot, AreaOf(*form->Memo1, 3), memo), 0);
  // The captions are drawn; the phase label is still empty.
  for (const QLabel *label : {form->Label1, form->Label2, form->Label3})
    EXPECT_GT(InkIn(shot, AreaOf(*label), window), 0) << label->objectName().toStdString();
  // The phase label has no text yet, so no ink differs from the window colour.
  EXPECT_EQ(InkIn(shot, AreaOf(*form->StateLabel), window), 0);
  // Find and Exit are drawn enabled, Download greyed: its text is lighter.
  const int find = DarkestIn(shot, AreaOf(*form->FindButton, kButtonFrame));
  EXPECT_LT(find, kDarkText);
  EXPECT_LT(DarkestIn(shot, AreaOf(*form->CloseButton, kButtonFrame)), kDarkText);
  EXPECT_GT(DarkestIn(shot, AreaOf(*form->LoadButton, kButtonFrame)), find + kGreyedLighter);
}

// ---- the command line ----

struct CmdLineCase {
  const char *name;
  std::string line;
  bool log;
};

// One command-line string per case, with the LogFlag it should produce.
class CmdLineTest : public FormTest, public ::testing::WithParamInterface<CmdLineCase> {};

// None of the cases may set DumpFlag.
TEST_P(CmdLineTest, LogFlag) {
  form->ParseCmdLine(GetParam().line.c_str());
  EXPECT_EQ(form->LogFlag, GetParam().log);
  EXPECT_FALSE(form->DumpFlag);
}

// Only the exact lower-case token -log, bounded by spaces or the ends of the line, sets the flag.
// Tabs, quotes, capitals and adjoining characters do not. A 2000-character token before -log does
// not hide it, and a long token that starts with -log is not cut down into a match.
INSTANTIATE_TEST_SUITE_P(
    Table, CmdLineTest,
    ::testing::Values(CmdLineCase{"Empty", "", false}, CmdLineCase{"BlanksOnly", "    ", false},
                      CmdLineCase{"LogAlone", "-log", true}, CmdLineCase{"BetweenWords", "one -log two", true},
                      CmdLineCase{"Twice", "-log -log", true}, CmdLineCase{"RunsOfBlanks", "   -log    ", true},
                      CmdLineCase{"Capitals", "-LOG", false}, CmdLineCase{"LetterBefore", "x-log", false},
                      CmdLineCase{"LetterAfter", "-logx", false}, CmdLineCase{"DigitBefore", "1-log", false},
                      CmdLineCase{"DigitAfter", "-log1", false}, CmdLineCase{"TabBefore", "\t-log", false},
                      CmdLineCase{"TabAfter", "-log\t", false}, CmdLineCase{"Quoted", "\"-log\"", false},
                      CmdLineCase{"TimeHasNoEffect", "-time", false},
                      CmdLineCase{"AfterAnOverlongToken", std::string(2000, 'w') + " -log", true},
                      CmdLineCase{"OverlongTokenStartingWithLog", "-log" + std::string(2000, 'w'), false}),
    [](const ::testing::TestParamInfo<CmdLineCase> &p) { return std::string(p.param.name); });

// Traced: the token runs from the first character up to the next space, and the return value is
// that space's position or the string's length. So "  ab" keeps its leading space as the token and
// returns 1, a tab does not cut, and a 1500-character token returns 1500 while CmdToken holds only
// its first 1023 characters.
TEST_F(FormTest, NextCmdTokenCutsAtSingleBlanks) {
  EXPECT_EQ(form->NextCmdToken(""), 0);
  EXPECT_STREQ(form->CmdToken, "");
  EXPECT_EQ(form->NextCmdToken("  ab"), 1);
  EXPECT_STREQ(form->CmdToken, " ");
  EXPECT_EQ(form->NextCmdToken("ab cd"), 2);
  EXPECT_STREQ(form->CmdToken, "ab");
  EXPECT_EQ(form->NextCmdToken("a\tb"), 3);
  EXPECT_STREQ(form->CmdToken, "a\tb");
  const std::string overlong(1500, 'z');
  EXPECT_EQ(form->NextCmdToken(overlong.c_str()), 1500);
  EXPECT_EQ(std::string(form->CmdToken), std::string(1023, 'z'));
}

// ---- a worker that cannot be created ----

TEST(FormWorkerCreation, FailureShowsItsBoxAndEndsTheApplication) {
  // Application is shared, so its terminated flag is cleared before this test relies on it.
  Application->ClearTerminatedForTests();
  BoxRecorder boxes;
  TTrafficWorker::SetThreadStarterForTests([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  TForm1 form;
  // The default starter is restored right after construction, so later forms start their worker
  // normally.
  TTrafficWorker::SetThreadStarterForTests({});
  // The flags are checked as the raw value the form passes.
  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{{"Failed to create traffic control thread", "Error", 0x2010}}));
  EXPECT_TRUE(Application->Terminated());
  // The handle stays null after the failure, yet the boot image is still allocated.
  EXPECT_EQ(form.ThreadHandle, nullptr);
  EXPECT_NE(form.BootImage, nullptr);
}

} // namespace
} // namespace kvl::test
