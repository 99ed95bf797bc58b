// The window as a keyboard user meets it: where the focus stands when the
// window opens and after a search, and Space, Return and Enter on the
// focused button. Keys go through the platform's path to the focus window,
// as typed keys do.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <functional>
#include <ostream>
#include <string>

#include "app/main_form.h"
#include "platform/gui/application.h"
#include "tests/app/support/box_recorder.h"
#include "tests/app/support/scripted_form.h"

namespace kvl::test {
namespace {

const RecordedBox kNoDevice{"\tNo device connected.\r\nCheck USB cable connection and try again.", "Warning", 0x2030};
const RecordedBox kNotConnected{"Collector is not connected to USB", "KVL-5140 Loader", MB_OK | MB_ICONWARNING};

std::string NameOf(QWidget *widget) { return widget ? widget->objectName().toStdString() : "nothing"; }

class KeyboardTest : public ScriptedFormTest {
protected:
  void SetUp() override {
    ScriptedFormTest::SetUp();
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  }
  // A key pressed and released by the user: it reaches the focused control.
  static void Type(Qt::Key key) {
    if (QApplication::focusWidget() == nullptr) {
      ADD_FAILURE() << "no control has the focus";
      return;
    }
    QTest::keyClick(static_cast<QWidget *>(nullptr), key);
  }
  static QWidget *Focused() { return QApplication::focusWidget(); }
  bool Searched() const { return !form->Connections.empty() && !form->Memo1->toPlainText().isEmpty(); }
};

TEST_F(KeyboardTest, WindowOpensWithTheFocusOnFind) {
  EXPECT_EQ(Focused(), form->FindButton) << NameOf(Focused());
}

TEST_F(KeyboardTest, SpaceAtTheStartRunsFind) {
  Type(Qt::Key_Space);
  EXPECT_TRUE(Searched());
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_FALSE(Application->Terminated());
  EXPECT_TRUE(form->isVisible());
}

// Whatever a search ends in, the focus is on Find again afterwards, so the
// next key runs the next search rather than Exit.
struct SearchEndCase {
  const char *name;
  std::function<void(ScriptedBackend &, ScriptedCollector &)> arrange;
  std::vector<RecordedBox> boxes;
  bool download;
};
void PrintTo(const SearchEndCase &c, std::ostream *out) { *out << c.name; }

class SearchEndTest : public KeyboardTest, public ::testing::WithParamInterface<SearchEndCase> {};

TEST_P(SearchEndTest, LeavesTheFocusOnFind) {
  const SearchEndCase &c = GetParam();
  c.arrange(*backend, collector);
  Type(Qt::Key_Space);
  EXPECT_EQ(boxes.boxes, c.boxes);
  EXPECT_EQ(form->LoadButton->isEnabled(), c.download);
  EXPECT_EQ(Focused(), form->FindButton) << NameOf(Focused());
  // And a second search from the keyboard finds the focus there as well.
  Type(Qt::Key_Space);
  EXPECT_EQ(boxes.boxes.size(), 2 * c.boxes.size());
  EXPECT_EQ(Focused(), form->FindButton) << NameOf(Focused());
  EXPECT_FALSE(Application->Terminated());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SearchEndTest,
    ::testing::Values(
        SearchEndCase{"Fitting", [](ScriptedBackend &, ScriptedCollector &) {}, {}, true},
        SearchEndCase{"NotFitting",
                      [](ScriptedBackend &, ScriptedCollector &collector) {
                        collector.steppingAnswer = "stepping\t: 4";
                      },
                      {},
                      false},
        SearchEndCase{"NoDevice",
                      [](ScriptedBackend &backend, ScriptedCollector &) {
                        backend.listStatus = FT_DEVICE_NOT_FOUND;
                      },
                      {kNoDevice},
                      false},
        SearchEndCase{"IdentificationFails",
                      [](ScriptedBackend &, ScriptedCollector &collector) {
                        collector.answerGinf = false;
                      },
                      {kNotConnected},
                      false}),
    [](const ::testing::TestParamInfo<SearchEndCase> &p) { return std::string(p.param.name); });

// Return and Enter press the focused button, as Space does.
struct PressCase {
  const char *name;
  Qt::Key key;
};
void PrintTo(const PressCase &c, std::ostream *out) { *out << c.name; }

class PressTest : public KeyboardTest, public ::testing::WithParamInterface<PressCase> {
protected:
  // Moves the focus with Tab, as the user does, until it is on target.
  void TabTo(QWidget *target) {
    for (int i = 0; i < 4 && Focused() != target; ++i)
      Type(Qt::Key_Tab);
    ASSERT_EQ(Focused(), target) << NameOf(Focused());
  }
};

TEST_P(PressTest, FindRunsTheSearch) {
  Type(GetParam().key);
  EXPECT_TRUE(Searched());
  EXPECT_EQ(Focused(), form->FindButton) << NameOf(Focused());
  // Again after the search, where the focus has stayed.
  backend->calls.clear();
  Type(GetParam().key);
  EXPECT_EQ(backend->CountOf("FT_OpenEx"), 1);
  EXPECT_TRUE(boxes.boxes.empty());
}

TEST_P(PressTest, DownloadAsksForTheConfirmation) {
  Type(Qt::Key_Space);
  ASSERT_TRUE(form->LoadButton->isEnabled());
  TabTo(form->LoadButton);
  boxes.answer = [](const RecordedBox &) { return IDNO; };
  backend->calls.clear();
  Type(GetParam().key);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].flags, MB_YESNO | MB_ICONQUESTION);
  // Answered No: nothing went to the device and the buttons are as before.
  EXPECT_EQ(backend->CountOf("FT_Write"), 0);
  EXPECT_TRUE(form->LoadButton->isEnabled());
  EXPECT_TRUE(form->FindButton->isEnabled());
}

TEST_P(PressTest, ExitClosesTheWindow) {
  TabTo(form->CloseButton);
  Type(GetParam().key);
  EXPECT_TRUE(Application->Terminated());
  EXPECT_FALSE(form->isVisible());
  EXPECT_TRUE(boxes.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Keys, PressTest,
                         ::testing::Values(PressCase{"Return", Qt::Key_Return}, PressCase{"Enter", Qt::Key_Enter}),
                         [](const ::testing::TestParamInfo<PressCase> &p) { return std::string(p.param.name); });

} // namespace
} // namespace kvl::test
