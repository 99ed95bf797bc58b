/*
 * Builds every QMessageBox from a BoxRequest, so flag handling, plain-text decoding and the answer
 * mapping are shared by the blocking path (ShowMessageBox, MessageBoxA) and the non-blocking one
 * (OpenMessageBox). Both paths ask the test hook first and skip the widget when it answers. A
 * blocking call from another thread is passed to the application's thread and waits there for the
 * answer. ScopedBoxHook swaps the single function-local hook and restores the previous one
 * afterwards.
 */
#include "platform/gui/message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThread>

#include "platform/gui/cp1251.h"

namespace kvl::gui {
namespace {

// The hook is read and written on the GUI thread only.
BoxHook &Hook() {
  static BoxHook hook;
  return hook;
}

constexpr unsigned kButtonsMask = 0x000F;
constexpr unsigned kIconMask = 0x00F0;

QMessageBox::Icon IconOf(unsigned flags) {
  // Only the icon bits count; an icon value outside the four known ones, such as 0x50, shows no
  // icon.
  switch (flags & kIconMask) {
  case MB_ICONERROR:
    return QMessageBox::Critical;
  case MB_ICONQUESTION:
    return QMessageBox::Question;
  case MB_ICONWARNING:
    return QMessageBox::Warning;
  case MB_ICONINFORMATION:
    return QMessageBox::Information;
  default:
    return QMessageBox::NoIcon;
  }
}

// The program's texts break lines with "\r\n"; a carriage return would show as a
// stray glyph in Qt, so it is dropped.
QString ScreenText(const char *text) {
  QString result = FromCp1251(text ? text : "");
  result.remove(QChar(u'\r'));
  return result;
}

void SetUp(QMessageBox &box, const BoxRequest &request) {
  box.setTextFormat(Qt::PlainText);
  box.setIcon(IconOf(request.flags));
  box.setWindowTitle(ScreenText(request.caption.c_str()));
  box.setText(ScreenText(request.text.c_str()));
  // Any button code other than MB_YESNO gets a lone OK button.
  if ((request.flags & kButtonsMask) == MB_YESNO) {
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
  } else {
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
  }
}

int AnswerOf(const QMessageBox &box, const BoxRequest &request) {
  switch (box.standardButton(box.clickedButton())) {
  case QMessageBox::Yes:
    return IDYES;
  case QMessageBox::No:
    return IDNO;
  default:
    // A Yes/No box that is closed without an answer counts as No.
    return (request.flags & kButtonsMask) == MB_YESNO ? IDNO : IDOK;
  }
}

std::optional<int> HookAnswer(const BoxRequest &request) {
  if (Hook())
    return Hook()(request);
  return std::nullopt;
}

int ShowOnGuiThread(QWidget *owner, const BoxRequest &request) {
  if (const std::optional<int> answer = HookAnswer(request))
    return *answer;
  QMessageBox box(owner);
  SetUp(box, request);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
  return AnswerOf(box, request);
}

} // namespace

int ShowMessageBox(QWidget *owner, const char *text, const char *caption, unsigned flags) {
  BoxRequest request{text ? text : "", caption ? caption : "", flags};
  QCoreApplication *app = QCoreApplication::instance();
  // Without a QCoreApplication no box can be shown, and the answer is 0, which matches none of
  // IDOK, IDYES and IDNO.
  if (app == nullptr)
    return 0;
  // This check must come first: a blocking queued call made from the GUI thread onto itself would
  // wait forever.
  if (QThread::currentThread() == app->thread())
    return ShowOnGuiThread(owner, request);
  // The owner lives on the GUI thread; it may be gone by the time the call runs.
  QPointer<QWidget> guardedOwner(owner);
  int answer = 0;
  // The lambda captures answer and request by reference, which holds because this thread is
  // blocked until the lambda has finished on the GUI thread.
  QMetaObject::invokeMethod(
      app, [&] { answer = ShowOnGuiThread(guardedOwner.data(), request); }, Qt::BlockingQueuedConnection);
  return answer;
}

std::unique_ptr<QMessageBox> OpenMessageBox(const char *text, const char *caption, unsigned flags,
                                            std::function<void(int)> answered) {
  BoxRequest request{text ? text : "", caption ? caption : "", flags};
  if (const std::optional<int> answer = HookAnswer(request)) {
    answered(*answer);
    return nullptr;
  }
  auto box = std::make_unique<QMessageBox>();
  SetUp(*box, request);
  box->setWindowModality(Qt::NonModal);
  QMessageBox *shown = box.get();
  // The box is the connection's context and the lambda keeps its own copy of request, because this
  // function returns long before the user answers.
  QObject::connect(shown, &QDialog::finished, shown,
                   [shown, request, answered = std::move(answered)](int) { answered(AnswerOf(*shown, request)); });
  box->show();
  return box;
}

// The old hook is moved out before the new one goes in, and the destructor moves it back, so
// nested guards restore hooks in reverse order.
ScopedBoxHook::ScopedBoxHook(BoxHook hook) : previous_(std::move(Hook())) { Hook() = std::move(hook); }

ScopedBoxHook::~ScopedBoxHook() { Hook() = std::move(previous_); }

} // namespace kvl::gui

int MessageBoxA(const char *text, const char *caption, unsigned flags) {
  return kvl::gui::ShowMessageBox(nullptr, text, caption, flags);
}
