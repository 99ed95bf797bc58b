// The program's one message-box call, with the MB_ flags and ID answers the
// program uses, shown as a QMessageBox on the GUI thread. A box asked for on
// another thread is handed to the GUI thread and the caller waits for its
// answer. Texts are code page 1251 and are shown as plain text: a device's or
// an exception's text is never read as markup.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QMessageBox;
class QWidget;

// Buttons and icons (the low byte) and modality, as the caller combines them.
inline constexpr unsigned MB_OK = 0x0000;
inline constexpr unsigned MB_YESNO = 0x0004;
inline constexpr unsigned MB_ICONERROR = 0x0010;
inline constexpr unsigned MB_ICONQUESTION = 0x0020;
inline constexpr unsigned MB_ICONWARNING = 0x0030;
inline constexpr unsigned MB_ICONINFORMATION = 0x0040;
inline constexpr unsigned MB_TASKMODAL = 0x2000;

// Answers.
inline constexpr int IDOK = 1;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// A box without owner window (modal for the whole application). Returns the
// answer; from any thread.
int MessageBoxA(const char *text, const char *caption, unsigned flags);

namespace kvl::gui {

// A box owned by owner (null: none). GUI thread or not, as MessageBoxA.
int ShowMessageBox(QWidget *owner, const char *text, const char *caption, unsigned flags);

// A box that holds up nothing on the GUI thread: it opens without owner and
// without modality and the call returns at once; answered runs on the GUI
// thread with the answer once the user has dismissed the box. The windows go
// on being serviced while it is open. The result owns the open box (its
// destruction closes the box unanswered); it is null when the test hook
// answered in the box's place, in which case answered has run already.
// GUI thread only.
std::unique_ptr<QMessageBox> OpenMessageBox(const char *text, const char *caption, unsigned flags,
                                            std::function<void(int)> answered);

// What a box was asked to show, as the caller gave it (8-bit texts).
struct BoxRequest {
  std::string text;
  std::string caption;
  unsigned flags = 0;
};

// Test seam: called on the GUI thread for every box before it is shown. An
// answer replaces the box; nullopt shows the real box, which a test may then
// answer through the widgets.
using BoxHook = std::function<std::optional<int>(const BoxRequest &)>;

// Installs a hook for the guard's lifetime and restores the previous one.
class ScopedBoxHook {
public:
  explicit ScopedBoxHook(BoxHook hook);
  ~ScopedBoxHook();
  ScopedBoxHook(const ScopedBoxHook &) = delete;
  ScopedBoxHook &operator=(const ScopedBoxHook &) = delete;

private:
  BoxHook previous_;
};

} // namespace kvl::gui
