// TForm1, the program's one window: its controls (from the form layout), the
// list of connections to the device, the boot image, the worker thread, the
// logging switches of the command line and the CPU revision of the console.
//
// Its members live in the file of their concern:
//   main_form.cpp            construction, destruction, command line, closing
//   form_search.cpp          ConnectDevices
//   form_console.cpp         ReadCpuRevision
//   form_identification.cpp  FindButtonClick
//   form_download.cpp        LoadButtonClick, WaitTransfer, the progress, AbortAndExit
#pragma once

#include <QWidget>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "app/worker.h"
#include "link/connection.h"
#include "link/trans_buffer.h"
#include "platform/ftd2xx.h"
#include "ui_main_form.h"

class QCloseEvent;
class QMessageBox;

// What the close handler leaves to happen with the window.
enum TCloseAction { caNone, caHide, caFree, caMinimize };

// A colour in the framework's order 0x00BBGGRR.
using TColor = std::uint32_t;
inline constexpr TColor kVerdictGreen = 0x80FF80; // light green
inline constexpr TColor kVerdictRed = 0x8080FF;   // light red

class TForm1 : public QWidget, public Ui_TForm1, private TWorkerHost {
public:
  explicit TForm1(QWidget *owner = nullptr);
  ~TForm1() override;

  // Event handlers.
  void LoadButtonClick(QObject *Sender);
  void CloseButtonClick(QObject *Sender);
  void FormClose(QObject *Sender, TCloseAction &Action);
  void FindButtonClick(QObject *Sender);

  // Sets LogFlag when a token of the line is "-log".
  void ParseCmdLine(const char *line);
  // Copies the next token of source into CmdToken; the characters it took.
  int NextCmdToken(const char *source);

  DWORD ConnectDevices();
  bool ReadCpuRevision();
  bool WaitTransfer();
  void UpdateProgressBar();
  void UpdateProgressLabel();
  void AbortAndExit();

  // The form's caption as 8-bit text (the window title shows it).
  const std::string &Caption() const { return caption_; }
  void SetCaption(const char *text);
  // The memo's colour, as the verdict set it.
  void SetMemoColor(TColor color);
  TColor MemoColor() const;

  std::int32_t CpuRevMajor = 0;
  std::int32_t CpuRevMinor = 0;
  DWORD DeviceCount = 0;
  // At most one connection, constructed in place and never moved.
  std::list<TKVL5140Connection> Connections;
  // Null when the resource could not be opened. Kept until the process ends.
  TResReadTransBuffer *BootImage = nullptr;
  std::thread::id ThreadId;
  // The worker; null when its creation failed.
  std::unique_ptr<TTrafficWorker> ThreadHandle;
  char CmdToken[1024] = {};
  bool LogFlag = false;
  bool DumpFlag = false;

protected:
  void closeEvent(QCloseEvent *event) override;

private:
  // TWorkerHost
  TKVL5140Connection *LastConnection() override;
  void PostToGui(std::function<void()> task) override;
  void ShowWorkerError(const std::string &text, std::function<void()> dismissed) override;
  void RequestApplicationEnd() override;

  void ApplyLayoutDetails();
  void SetUpKeyboard();
  void ConnectHandlers();
  void SetTexts();
  void CreateBootImage();
  void CreateWorker();
  // A request start that the worker's cycle never straddles.
  template <class Start> auto StartRequest(Start start);
  void SetLabelText(QLabel *label, const std::string &text, bool autoSize);

  std::string caption_;
  // The worker's error box while it is open (it holds up only the worker).
  std::unique_ptr<QMessageBox> workerBox_;
};

// The program's one form, once the application has created it.
extern TForm1 *Form1;

// The error box of the window: no owner, task-modal, "Error" caption.
void ShowErrorBox(const char *text);
