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

int ShowOnGuiThread(QWidget *owner, const BoxRequest &request) {
  if (Hook()) {
    if (const std::optional<int> answer = Hook()(request))
      return *answer;
  }
  QMessageBox box(owner);
  box.setTextFormat(Qt::PlainText);
  box.setIcon(IconOf(request.flags));
  box.setWindowTitle(ScreenText(request.caption.c_str()));
  box.setText(ScreenText(request.text.c_str()));
  box.setWindowModality(Qt::ApplicationModal);
  if ((request.flags & kButtonsMask) == MB_YESNO) {
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
  } else {
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
  }
  box.exec();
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

} // namespace

int ShowMessageBox(QWidget *owner, const char *text, const char *caption, unsigned flags) {
  BoxRequest request{text ? text : "", caption ? caption : "", flags};
  QCoreApplication *app = QCoreApplication::instance();
  if (app == nullptr)
    return 0;
  if (QThread::currentThread() == app->thread())
    return ShowOnGuiThread(owner, request);
  // The owner lives on the GUI thread; it may be gone by the time the call runs.
  QPointer<QWidget> guardedOwner(owner);
  int answer = 0;
  QMetaObject::invokeMethod(
      app, [&] { answer = ShowOnGuiThread(guardedOwner.data(), request); }, Qt::BlockingQueuedConnection);
  return answer;
}

ScopedBoxHook::ScopedBoxHook(BoxHook hook) : previous_(std::move(Hook())) { Hook() = std::move(hook); }

ScopedBoxHook::~ScopedBoxHook() { Hook() = std::move(previous_); }

} // namespace kvl::gui

int MessageBoxA(const char *text, const char *caption, unsigned flags) {
  return kvl::gui::ShowMessageBox(nullptr, text, caption, flags);
}
