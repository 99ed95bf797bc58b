// The window's platform layer: the end of the loop, escaped exceptions, the
// message box (a real one answered through its buttons, and one asked for
// on another thread), and the code page at the screen.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <thread>

#include "link/errors.h"
#include "platform/gui/application.h"
#include "platform/gui/cp1251.h"
#include "platform/gui/message_box.h"
#include "tests/app/support/box_recorder.h"

namespace kvl::test {
namespace {

// Each test starts and ends with the application's terminated flag cleared, so an end asked for in
// one test cannot stop the next test's Run at once. TearDown first lets pending events run, such
// as a queued end or a watcher's deleteLater, and only then clears the flag.
class AppLayerTest : public ::testing::Test {
protected:
  void SetUp() override { Application->ClearTerminatedForTests(); }
  void TearDown() override {
    QApplication::processEvents();
    Application->ClearTerminatedForTests();
  }
};

TEST_F(AppLayerTest, TerminateBeforeRunEndsTheLoopAtItsFirstTurn) {
  QWidget *main = nullptr;
  Application->CreateForm(main);
  Application->Terminate();
  EXPECT_TRUE(Application->Terminated());
  QApplication::processEvents(); // a wait before the loop takes the queued end with it
  Application->Run();
  // Run still shows the main form before the queued end stops it, so ending before the first turn
  // does not skip showing the window.
  EXPECT_TRUE(main->isVisible());
}

// Terminate is called from a second thread that starts during the loop's first turn. The join
// after Run returns proves that the end reached the GUI loop from that thread.
TEST_F(AppLayerTest, TerminateFromAnotherThreadEndsTheRunningLoop) {
  std::thread other;
  QTimer::singleShot(0, [&] { other = std::thread([] { Application->Terminate(); }); });
  Application->Run();
  other.join();
  EXPECT_TRUE(Application->Terminated());
}

// The end asked for inside a handler does not cut short the handler's own pumping loop. All 100
// passes run, and Run ends only after the handler returns.
TEST_F(AppLayerTest, TerminateInsideANestedWaitEndsTheLoopOnceTheHandlerReturns) {
  bool handlerFinished = false;
  int passesAfterTerminate = 0;
  QTimer::singleShot(0, [&] {
    Application->Terminate();
    // A wait that pumps messages, as the download's wait does.
    while (passesAfterTerminate < 100) {
      Application->ProcessMessages();
      ++passesAfterTerminate;
    }
    handlerFinished = true;
  });
  Application->Run();
  EXPECT_TRUE(handlerFinished);
  EXPECT_EQ(passesAfterTerminate, 100);
}

TEST_F(AppLayerTest, OpenBoxKeepsItsLoopWhenTheEndIsAsked) {
  // The end asked for while a box is open leaves the box to the user.
  int answer = 0;
  bool sawBoxAfterTerminate = false;
  QTimer::singleShot(0, [&] {
    QTimer *watcher = new QTimer;
    int turns = 0;
    // The lambda counts only the timer turns on which a message box is open. On the first such
    // turn it asks for the end. On the second it checks that the box survived that request, stops
    // and frees the watcher, then presses Ok.
    QObject::connect(watcher, &QTimer::timeout, [&, watcher] {
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      if (box == nullptr)
        return;
      if (turns++ == 0) {
        Application->Terminate();
        return;
      }
      sawBoxAfterTerminate = box->isVisible();
      watcher->stop();
      watcher->deleteLater();
      box->button(QMessageBox::Ok)->click();
    });
    watcher->start(0);
    // This call blocks in the box's own modal loop inside the single-shot handler. The watcher
    // fires from that loop and ends it with IDOK.
    answer = MessageBoxA("still here", "Caption", MB_OK);
  });
  Application->Run();
  EXPECT_TRUE(sawBoxAfterTerminate);
  EXPECT_EQ(answer, IDOK);
}

// ---- exceptions that escape a handler ----

struct EscapeCase {
  const char *name;
  std::function<void()> handler;
  // The exact box text the application is expected to show for this handler's exception.
  std::string shown;
};

class EscapedExceptionTest : public AppLayerTest, public ::testing::WithParamInterface<EscapeCase> {};

// The handler runs through RunHandler from a button's click slot. Its escaped exception becomes
// one error box with the program's title, and the program goes on. The link and buffer errors show
// as an unknown kind. A framework exception's message gets a full stop, unless it already ends in
// one or is empty.
TEST_P(EscapedExceptionTest, IsShownCaptionedWithTheTitle) {
  BoxRecorder boxes;
  QPushButton button;
  QObject::connect(&button, &QPushButton::clicked, [&] { Application->RunHandler(GetParam().handler); });
  button.click();
  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{{GetParam().shown, "LoaderKVL5140", MB_OK | MB_ICONERROR}}));
  EXPECT_FALSE(Application->Terminated());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EscapedExceptionTest,
    ::testing::Values(EscapeCase{"BufferErrorIsForeign", [] { throw TBufferError("Verified data mismatch"); },
                                 "Unexpected exception of an unknown kind."},
                      EscapeCase{"LinkErrorIsForeign", [] { throw TKVL5140ConnError("FT_Open failed"); },
                                 "Unexpected exception of an unknown kind."},
                      EscapeCase{"FrameworkExceptionShowsItsMessage", [] { throw Exception("Out of paper"); },
                                 "Out of paper."},
                      EscapeCase{"FullStopIsNotDoubled", [] { throw Exception("Done."); }, "Done."},
                      EscapeCase{"EmptyMessageStaysEmpty", [] { throw Exception(""); }, ""}),
    [](const ::testing::TestParamInfo<EscapeCase> &p) { return std::string(p.param.name); });

// The exception is thrown from QObject::event and sent synchronously by sendEvent. It is still
// caught and shown with the same caption and flags.
TEST_F(AppLayerTest, ExceptionEscapingAnEventIsCaughtByTheApplication) {
  BoxRecorder boxes;
  struct Thrower : QObject {
    bool event(QEvent *) override { throw Exception("from an event"); }
  } thrower;
  QEvent event(QEvent::User);
  QCoreApplication::sendEvent(&thrower, &event);
  EXPECT_EQ(boxes.boxes, (std::vector<RecordedBox>{{"from an event.", "LoaderKVL5140", MB_OK | MB_ICONERROR}}));
}

// ---- the message box ----

struct SeenBox {
  QString text;
  QString title;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  Qt::TextFormat format = Qt::AutoText;
  QMessageBox::StandardButtons buttons;
  // Holds what the real box displayed, copied while it was open, for the test to check after
  // MessageBoxA returns.
  bool modal = false;
};

// Waits for the real box on the GUI thread's loop, notes what it shows and
// presses one of its buttons.
int AnswerRealBox(const char *text, const char *caption, unsigned flags, QMessageBox::StandardButton press,
                  SeenBox &seen) {
  // A zero-interval timer keeps firing inside the box's modal loop until a QMessageBox is the
  // active modal widget. It stops before clicking, so the box is read and answered exactly once.
  // The timer lives on the stack until MessageBoxA has returned.
  QTimer watcher;
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (box == nullptr)
      return;
    watcher.stop();
    seen = {box->text(), box->windowTitle(), box->icon(), box->textFormat(), box->standardButtons(),
            box->isModal()};
    box->button(press)->click();
  });
  watcher.start(0);
  return MessageBoxA(text, caption, flags);
}

// The test shows four things: CR LF becomes LF, the text is plain so tags appear literally, the
// flags pick the question icon and the Yes and No buttons, and the box is modal.
TEST_F(AppLayerTest, RealQuestionBoxIsAnsweredThroughItsButtons) {
  SeenBox seen;
  EXPECT_EQ(AnswerRealBox("<b>not bold</b>\r\n\tline 2", "Caption", MB_YESNO | MB_ICONQUESTION, QMessageBox::No, seen),
            IDNO);
  EXPECT_EQ(seen.text, "<b>not bold</b>\n\tline 2");
  EXPECT_EQ(seen.title, "Caption");
  EXPECT_EQ(seen.icon, QMessageBox::Question);
  EXPECT_EQ(seen.format, Qt::PlainText);
  EXPECT_EQ(seen.buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_TRUE(seen.modal);
}

struct IconCase {
  const char *name;
  unsigned flags;
  QMessageBox::Icon icon;
  QMessageBox::StandardButton press;
  int answer;
};

class RealBoxTest : public AppLayerTest, public ::testing::WithParamInterface<IconCase> {};

// Each case presses a button that its flags offer and expects that button's answer ID back from
// MessageBoxA.
TEST_P(RealBoxTest, FlagsChooseIconButtonsAndAnswer) {
  SeenBox seen;
  EXPECT_EQ(AnswerRealBox("text", "caption", GetParam().flags, GetParam().press, seen), GetParam().answer);
  EXPECT_EQ(seen.icon, GetParam().icon);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, RealBoxTest,
    ::testing::Values(IconCase{"ErrorTaskModal", 0x2010, QMessageBox::Critical, QMessageBox::Ok, IDOK},
                      IconCase{"WarningTaskModal", 0x2030, QMessageBox::Warning, QMessageBox::Ok, IDOK},
                      IconCase{"Warning", 0x30, QMessageBox::Warning, QMessageBox::Ok, IDOK},
                      IconCase{"InformationTaskModal", 0x2040, QMessageBox::Information, QMessageBox::Ok, IDOK},
                      IconCase{"QuestionYes", 0x24, QMessageBox::Question, QMessageBox::Yes, IDYES}),
    [](const ::testing::TestParamInfo<IconCase> &p) { return std::string(p.param.name); });

// The caption and text are passed as code page 1251 bytes and must reach the box as the Unicode
// strings checked below.
TEST_F(AppLayerTest, RealBoxShowsCodePage1251AsUnicode) {
  SeenBox seen;
  AnswerRealBox("\xCF\xEE\xE8\xF1\xEA", "\xCE\xF8\xE8\xE1\xEA\xE0", MB_OK, QMessageBox::Ok, seen);
  EXPECT_EQ(seen.text, QString::fromUtf8("Поиск"));
  EXPECT_EQ(seen.title, QString::fromUtf8("Ошибка"));
}

TEST_F(AppLayerTest, BoxAskedOnAnotherThreadIsShownOnTheGuiThreadAndAnswered) {
  std::thread::id shownOn;
  // The hook answers in place of a real box and records which thread ran it. It answers IDNO only
  // for the worker's text, so a box that never came from the worker would show up as IDOK.
  gui::ScopedBoxHook hook([&](const gui::BoxRequest &request) -> std::optional<int> {
    shownOn = std::this_thread::get_id();
    return request.text == "from the worker" ? IDNO : IDOK;
  });
  std::atomic<int> answer{0};
  // answer is atomic because the worker writes it while the GUI thread polls it. The GUI thread
  // keeps pumping messages until the worker's request has been carried over and answered.
  std::thread worker([&] { answer = MessageBoxA("from the worker", "Error", MB_YESNO); });
  while (answer == 0)
    Application->ProcessMessages();
  worker.join();
  EXPECT_EQ(answer, IDNO);
  EXPECT_EQ(shownOn, std::this_thread::get_id());
}

// ---- code page 1251 ----

TEST(Cp1251, DecodesEveryByte) {
  // The 64 bytes from 0xC0 to 0xFF are built in order and must decode to the 64 letters below.
  // Byte 0x98 has no character in this code page and becomes U+FFFD. ASCII control bytes pass
  // through unchanged, and an embedded NUL is kept because the view carries its length of 3.
  std::string cyrillic;
  for (int byte = 0xC0; byte <= 0xFF; ++byte)
    cyrillic += static_cast<char>(byte);
  EXPECT_EQ(gui::FromCp1251(cyrillic),
            QString::fromUtf8("АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюя"));
  EXPECT_EQ(gui::FromCp1251("\xA8\xB8\xB9\x80\x88\x96"), QString::fromUtf8("Ёё№Ђ€–"));
  EXPECT_EQ(gui::FromCp1251("\x98"), QString(QChar(0xFFFD)));
  EXPECT_EQ(gui::FromCp1251("plain \t\r\n"), "plain \t\r\n");
  EXPECT_EQ(gui::FromCp1251(std::string_view("a\0b", 3)).size(), 3);
}

} // namespace
} // namespace kvl::test
