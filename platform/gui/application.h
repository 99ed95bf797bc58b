// The application object of the window: initialisation, title, form
// creation, the message loop, the processing of pending messages, the end of
// the loop, its message box and the display of an exception that escapes an
// event handler. One instance per process, reached through Application.
#pragma once

#include <QEventLoop>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QApplication;
class QWidget;

// The framework's own exception: a message and nothing else. Every other
// exception that reaches the application is of a foreign kind.
class Exception {
public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string &Message() const { return message_; }

private:
  std::string message_;
};

class TApplication {
public:
  // Makes the QApplication. Qt is handed the program's name alone: every
  // other word of the command line belongs to the program, and Qt's own
  // options there (-platform, -display, -reverse, -stylesheet, ...) have no
  // effect. argc and argv are left as they are. The environment still
  // chooses Qt's platform (QT_QPA_PLATFORM) and display.
  TApplication(int argc, char **argv);
  // Destroys the forms it created, newest first, then the QApplication.
  ~TApplication();
  TApplication(const TApplication &) = delete;
  TApplication &operator=(const TApplication &) = delete;

  void Initialize();
  // The application's name, and the caption of its exception display.
  void SetTitle(std::string title);
  const std::string &Title() const { return title_; }

  // Constructs a form that the application owns; the first becomes the main
  // form, which Run shows.
  template <class TForm> void CreateForm(TForm *&ref) {
    auto form = std::make_unique<TForm>();
    ref = form.get();
    AdoptForm(std::unique_ptr<QWidget>(std::move(form)));
  }

  // Shows the main form and runs the message loop until Terminate. When the
  // end was asked for before (during construction), it returns at once.
  void Run();
  // Handles every pending message, then returns.
  void ProcessMessages();
  // Asks the loop to end: Terminated reads true from now on and the loop
  // ends when control next returns to it, also from inside a nested wait.
  // Callable from any thread.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }

  // A box owned by the active window.
  int MessageBox(const char *text, const char *caption, unsigned flags);

  // The error box of an exception that escaped: its message, captioned with
  // the title.
  void ShowException(const Exception &error);
  // Inside a catch block: shows the exception being handled; one of a
  // foreign kind is shown with the framework's generic text.
  void HandleException();
  // Runs an event handler; an exception that escapes it is shown here and
  // never unwinds through Qt.
  void RunHandler(const std::function<void()> &handler) noexcept;

  // Tests run several forms in one process: the flag goes back to false.
  void ClearTerminatedForTests() { terminated_.store(false); }

private:
  void AdoptForm(std::unique_ptr<QWidget> form);

  // What Qt gets for its command line; it keeps referring to it, so it lives
  // as long as the QApplication.
  std::string programName_;
  int qtArgc_ = 1;
  char *qtArgv_[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> qapp_;
  std::string title_;
  std::atomic<bool> terminated_{false};
  std::unique_ptr<QEventLoop> loop_;
  std::vector<std::unique_ptr<QWidget>> forms_;
};

// The process's application object; null before its construction.
extern TApplication *Application;

namespace kvl::gui {

// The generic text for an exception of a kind the application layer does not
// know; its own message is not shown, as it was not meant for this box.
inline constexpr const char *kForeignExceptionText = "Unexpected exception of an unknown kind";

// Runs task on the GUI thread when its loop next turns; returns at once.
void PostToGuiThread(std::function<void()> task);

// True on the thread that runs the application's loop.
bool OnGuiThread();

} // namespace kvl::gui
