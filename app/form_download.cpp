// Download: write the boot image into "swap", read it back for the
// verification, start the update with the request for "kernel".
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <cstdio>
#include <string>

#include "app/main_form.h"
#include "link/errors.h"
#include "link/messages.h"
#include "platform/gui/application.h"
#include "platform/gui/message_box.h"
#include "resources/string_table.h"

namespace {

// File types: positions in the link's table of device files.
constexpr std::uint32_t kFileKernel = 0;
constexpr std::uint32_t kFileSwap = 5;

std::string FormatText(const char *format, const std::string &text) {
  const int length = std::snprintf(nullptr, 0, format, text.c_str());
  if (length < 0)
    return format;
  std::string result(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(result.data(), result.size(), format, text.c_str());
  result.pop_back();
  return result;
}

} // namespace

template <class Start> auto TForm1::StartRequest(Start start) {
  if (!ThreadHandle)
    return start(Connections.back());
  const auto hold = ThreadHandle->HoldCycles();
  return start(Connections.back());
}

void TForm1::LoadButtonClick(QObject * /*Sender*/) {
  if (Application->MessageBox(LoadStr(7).c_str(), Caption().c_str(), MB_YESNO | MB_ICONQUESTION) != IDYES)
    return;
  FindButton->setEnabled(false);
  LoadButton->setEnabled(false);
  CloseButton->setEnabled(false);
  std::string err;
  try {
    SetLabelText(StateLabel, MSG(9), false);
    StartRequest([&](TKVL5140Connection &c) { return c.StartWriteRequest(kFileSwap, err); });
    if (ThreadHandle)
      ThreadHandle->Wake();
    SetLabelText(StateLabel, MSG(10), false);
    LoadProgressBar->hide();
    if (!WaitTransfer()) {
      AbortAndExit();
      return;
    }
    SetLabelText(StateLabel, MSG(11), false);
    // A difference in the first block read back leaves here as TBufferError,
    // which the application shows; the window stays open.
    if (StartRequest([&](TKVL5140Connection &c) { return c.StartReadRequest(kFileSwap, err); }) < 0) {
      ShowErrorBox(FormatText(MSG(12), err).c_str());
      return;
    }
    if (ThreadHandle)
      ThreadHandle->Wake();
    if (!WaitTransfer()) {
      AbortAndExit();
      return;
    }
    // Not driven by the worker and not waited for: the device takes it from
    // here. A refusal that the device answered with is no success, though.
    StartRequest([&](TKVL5140Connection &c) { return c.StartWriteRequest(kFileKernel, err); });
    Connections.back().CheckError();
    MessageBoxA(MSG(50), MSG(2), MB_OK | MB_ICONINFORMATION | MB_TASKMODAL);
    Application->Terminate();
  } catch (const TKVL5140ConnError &error) {
    ShowErrorBox(error.c_str());
    AbortAndExit();
  }
}

bool TForm1::WaitTransfer() {
  while (!Connections.back().Done.load()) {
    UpdateProgressBar();
    UpdateProgressLabel();
    Application->ProcessMessages();
    try {
      Connections.back().CheckError();
    } catch (const TKVL5140ConnError &error) {
      ShowErrorBox(error.c_str());
      return false;
    }
    // The worker met a driver failure, showed it and asked for the end.
    if (Application->Terminated())
      return false;
  }
  return true;
}

void TForm1::UpdateProgressBar() {
  if (BootImage == nullptr)
    return;
  if (LoadProgressBar->minimum() != 0)
    LoadProgressBar->setMinimum(0);
  const int size = static_cast<int>(BootImage->GetSize());
  if (size != LoadProgressBar->maximum())
    LoadProgressBar->setMaximum(size);
  const int position = static_cast<int>(BootImage->GetPosition());
  if (position != LoadProgressBar->value())
    LoadProgressBar->setValue(position);
}

void TForm1::UpdateProgressLabel() {
  const std::string text = "(" + std::to_string(LoadProgressBar->value()) + MSG(14) +
                           std::to_string(LoadProgressBar->maximum()) + ")";
  SetLabelText(LoadLabel, text, true);
}

void TForm1::AbortAndExit() {
  // No forced kill: the worker's current exchange returns, then it is joined.
  if (ThreadHandle)
    ThreadHandle->End();
  Application->Terminate();
}
