#include "platform/gui/application.h"

#include <QApplication>
#include <QThread>
#include <QWidget>

#include "platform/gui/message_box.h"

TApplication *Application = nullptr;

namespace {

// Qt gives every event to notify(). An exception that escapes a handler is
// caught here as the last net (the form's handlers also run through
// RunHandler), so that nothing unwinds through Qt's own frames.
class GuardedQApplication : public QApplication {
public:
  using QApplication::QApplication;

  bool notify(QObject *receiver, QEvent *event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (...) {
      if (Application != nullptr)
        Application->HandleException();
      return false;
    }
  }
};

// The framework ends a shown message with a full stop unless it already ends
// in one (or in a character that sorts before it, as blanks and commas do).
std::string WithFullStop(std::string message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
    message += '.';
  return message;
}

} // namespace

TApplication::TApplication(int argc, char **argv)
    : programName_(argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "") {
  qtArgv_[0] = programName_.data();
  qapp_ = std::make_unique<GuardedQApplication>(qtArgc_, qtArgv_);
  // The program ends when the main form's close handler asks for it, not
  // when Qt sees its last window go.
  QApplication::setQuitOnLastWindowClosed(false);
  loop_ = std::make_unique<QEventLoop>();
  Application = this;
}

TApplication::~TApplication() {
  while (!forms_.empty())
    forms_.pop_back();
  loop_.reset();
  Application = nullptr;
  qapp_.reset();
}

void TApplication::Initialize() {}

void TApplication::SetTitle(std::string title) {
  title_ = std::move(title);
  // Not the display name: Qt would append it to every window title.
  QCoreApplication::setApplicationName(QString::fromLatin1(title_.c_str()));
}

void TApplication::AdoptForm(std::unique_ptr<QWidget> form) { forms_.push_back(std::move(form)); }

void TApplication::Run() {
  if (!forms_.empty())
    forms_.front()->show();
  if (Terminated())
    return;
  loop_->exec();
}

void TApplication::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void TApplication::Terminate() {
  terminated_.store(true);
  // Queued, so that it works from any thread and ends only the main loop:
  // a box that is open at that moment keeps its own loop.
  QMetaObject::invokeMethod(loop_.get(), "quit", Qt::QueuedConnection);
}

int TApplication::MessageBox(const char *text, const char *caption, unsigned flags) {
  return kvl::gui::ShowMessageBox(QApplication::activeWindow(), text, caption, flags);
}

void TApplication::ShowException(const Exception &error) {
  MessageBox(WithFullStop(error.Message()).c_str(), title_.c_str(), MB_OK | MB_ICONERROR);
}

void TApplication::HandleException() {
  try {
    throw;
  } catch (const Exception &error) {
    ShowException(error);
  } catch (...) {
    ShowException(Exception(kvl::gui::kForeignExceptionText));
  }
}

void TApplication::RunHandler(const std::function<void()> &handler) noexcept {
  try {
    handler();
  } catch (...) {
    HandleException();
  }
}

namespace kvl::gui {

void PostToGuiThread(std::function<void()> task) {
  QCoreApplication *app = QCoreApplication::instance();
  if (app == nullptr)
    return;
  QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

bool OnGuiThread() {
  QCoreApplication *app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

} // namespace kvl::gui
