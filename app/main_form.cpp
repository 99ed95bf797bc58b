// TForm1: construction in its order, destruction, the command line and the
// closing of the window.
#include "app/main_form.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <cstring>
#include <vector>

#include "link/errors.h"
#include "link/messages.h"
#include "platform/gui/application.h"
#include "platform/gui/cp1251.h"
#include "platform/gui/message_box.h"
#include "resources/string_table.h"

TForm1 *Form1 = nullptr;

namespace {

// The layout is drawn in pixels for a font 11 pixels high. DejaVu Sans runs
// wider than that face: at 10 pixels every text of the window (the bold
// "Version 2.3.2 English language" in its 192-pixel box is the widest) fits
// its control with room to spare on Linux fonts.
constexpr int kFormFontPixelSize = 10;
// The designed position on the screen.
constexpr int kFormLeft = 404;
constexpr int kFormTop = 432;

constexpr std::size_t kCmdTokenCapacity = sizeof(TForm1::CmdToken) - 1;

// The boot image lasts until the process ends: the connection keeps only a
// pointer to it, and nothing releases it while the program runs.
TResReadTransBuffer *KeepForProcess(std::unique_ptr<TResReadTransBuffer> buffer) {
  static std::vector<std::unique_ptr<TResReadTransBuffer>> kept;
  kept.push_back(std::move(buffer));
  return kept.back().get();
}

} // namespace

void ShowErrorBox(const char *text) { MessageBoxA(text, MSG(0), MB_OK | MB_ICONERROR | MB_TASKMODAL); }

TForm1::TForm1(QWidget *owner) : QWidget(owner) {
  setupUi(this);
  ApplyLayoutDetails();
  SetUpKeyboard();
  ConnectHandlers();
  Connections.clear();
  SetMsgLanguage(1);
  SetTexts();
  CreateBootImage();
  CreateWorker();
  DumpFlag = false;
  LogFlag = false;
}

TForm1::~TForm1() {
  // The worker's current exchange returns and it is joined before the
  // connections go: no cycle ever runs on a destroyed connection.
  if (ThreadHandle)
    ThreadHandle->End();
  Connections.clear();
}

void TForm1::ApplyLayoutDetails() {
  // Dialog border, title bar with the system menu and the close box only.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  QFont formFont = font();
  formFont.setPixelSize(kFormFontPixelSize);
  setFont(formFont);
  move(kFormLeft, kFormTop);
}

void TForm1::SetUpKeyboard() {
  // A focused button takes Return and Enter as it takes Space. Qt's push
  // buttons do so only inside a dialog, or when they are auto-default.
  for (QPushButton *button : {FindButton, LoadButton, CloseButton})
    button->setAutoDefault(true);
  // The window opens with the focus on the first control of the tab order.
  FindButton->setFocus();
}

void TForm1::ConnectHandlers() {
  connect(LoadButton, &QPushButton::clicked, this, [this] { Application->RunHandler([this] { LoadButtonClick(LoadButton); }); });
  connect(CloseButton, &QPushButton::clicked, this,
          [this] { Application->RunHandler([this] { CloseButtonClick(CloseButton); }); });
  connect(FindButton, &QPushButton::clicked, this, [this] { Application->RunHandler([this] { FindButtonClick(FindButton); }); });
}

void TForm1::SetCaption(const char *text) {
  caption_ = text;
  setWindowTitle(kvl::gui::FromCp1251(caption_));
}

void TForm1::SetLabelText(QLabel *label, const std::string &text, bool autoSize) {
  label->setText(kvl::gui::FromCp1251(text));
  if (autoSize)
    label->adjustSize();
}

void TForm1::SetTexts() {
  SetCaption(MSG(4));
  SetLabelText(Label1, LoadStr(14), true);
  SetLabelText(Label2, LoadStr(15), true);
  SetLabelText(Label3, LoadStr(16), false);
  FindButton->setText(kvl::gui::FromCp1251(MSG(46)));
  LoadButton->setText(kvl::gui::FromCp1251(MSG(47)));
  CloseButton->setText(kvl::gui::FromCp1251(MSG(48)));
}

void TForm1::CreateBootImage() {
  try {
    BootImage = KeepForProcess(std::make_unique<TResReadTransBuffer>("KVL5140", "LOADBIN"));
  } catch (const TBufferError &error) {
    ShowErrorBox(error.c_str());
    Application->Terminate();
  }
}

void TForm1::CreateWorker() {
  ThreadHandle = std::make_unique<TTrafficWorker>(static_cast<TWorkerHost &>(*this));
  if (!ThreadHandle->Create()) {
    ThreadHandle.reset();
    ShowErrorBox(MSG(5));
    Application->Terminate();
    return;
  }
  ThreadId = ThreadHandle->Id();
}

int TForm1::NextCmdToken(const char *source) {
  const char *blank = std::strchr(source, ' ');
  if (blank == source) {
    std::strcpy(CmdToken, " ");
    return 1;
  }
  const std::size_t length = blank != nullptr ? static_cast<std::size_t>(blank - source) : std::strlen(source);
  // A longer token is cut; it cannot be "-log" either way.
  const std::size_t kept = length < kCmdTokenCapacity ? length : kCmdTokenCapacity;
  std::memcpy(CmdToken, source, kept);
  CmdToken[kept] = '\0';
  return static_cast<int>(length);
}

void TForm1::ParseCmdLine(const char *line) {
  const char *place = line;
  do {
    place += NextCmdToken(place);
    if (!LogFlag && std::strcmp(CmdToken, "-log") == 0)
      LogFlag = true;
  } while (*place != '\0');
}

void TForm1::CloseButtonClick(QObject * /*Sender*/) { close(); }

void TForm1::FormClose(QObject * /*Sender*/, TCloseAction &Action) {
  if (Connections.empty() || Connections.back().IsIdle())
    return;
  // A transfer is under way (or a failed read-back left the link reading).
  if (Application->MessageBox(MSG(15), Caption().c_str(), MB_YESNO | MB_ICONQUESTION) == IDYES)
    AbortAndExit();
  else
    Action = caNone;
}

void TForm1::closeEvent(QCloseEvent *event) {
  TCloseAction action = caHide;
  Application->RunHandler([&] { FormClose(this, action); });
  if (action == caNone) {
    event->ignore();
    return;
  }
  event->accept();
  // Closing the main form ends the application.
  Application->Terminate();
}

TKVL5140Connection *TForm1::LastConnection() { return Connections.empty() ? nullptr : &Connections.back(); }

void TForm1::PostToGui(std::function<void()> task) { kvl::gui::PostToGuiThread(std::move(task)); }

void TForm1::ShowWorkerError(const std::string &text, std::function<void()> dismissed) {
  // The worker's box is modal for the worker alone: the window's wait goes
  // on turning while it is open (repaint, progress, the close box).
  workerBox_ = kvl::gui::OpenMessageBox(text.c_str(), MSG(0), MB_OK | MB_ICONERROR | MB_TASKMODAL,
                                        [dismissed = std::move(dismissed)](int) { dismissed(); });
}

void TForm1::RequestApplicationEnd() { Application->Terminate(); }
