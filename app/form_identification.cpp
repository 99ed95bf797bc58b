// Find: the search, the identification blocks, the console probe, the memo
// and the verdict that enables Download.
#include <QPlainTextEdit>
#include <QPushButton>
#include <string>

#include "app/main_form.h"
#include "link/errors.h"
#include "platform/gui/application.h"
#include "platform/gui/cp1251.h"
#include "platform/gui/message_box.h"
#include "resources/string_table.h"

namespace {

// The collector version and the CPU revision numbers that this firmware fits.
constexpr std::int32_t kFittingCollectorMajor = 2;
constexpr std::int32_t kLowestFittingRevision = 5;
constexpr std::int32_t kHighestFittingRevision = 6;

QColor ToQColor(TColor color) {
  return QColor(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                static_cast<int>((color >> 16) & 0xFF));
}

} // namespace

void TForm1::SetMemoColor(TColor color) {
  QPalette palette = Memo1->palette();
  palette.setColor(QPalette::Base, ToQColor(color));
  Memo1->setPalette(palette);
}

TColor TForm1::MemoColor() const {
  const QColor color = Memo1->palette().color(QPalette::Base);
  return static_cast<TColor>(color.red()) | static_cast<TColor>(color.green()) << 8 |
         static_cast<TColor>(color.blue()) << 16;
}

void TForm1::FindButtonClick(QObject * /*Sender*/) {
  // Disabling the focused Find moves the focus on along the tab order (to
  // Exit, as Download is disabled too); it comes back once the search is over.
  const bool findHadFocus = focusWidget() == FindButton;
  FindButton->setEnabled(false);
  LoadButton->setEnabled(false);
  if (ConnectDevices() != 0) {
    try {
      TKVL5140Connection &connection = Connections.back();
      connection.Bind(BootImage);
      connection.ReadDevInfo();
      connection.ReadGinf();
      Memo1->clear();
      ReadCpuRevision();
      const bool fits = connection.Ginf.CollectorVersion[0] == kFittingCollectorMajor &&
                        CpuRevMinor >= kLowestFittingRevision && CpuRevMinor <= kHighestFittingRevision;
      if (fits) {
        SetMemoColor(kVerdictGreen);
        LoadButton->setEnabled(true);
      } else {
        SetMemoColor(kVerdictRed);
      }
      // Each getter's text is copied into its line before the next call.
      const auto addLine = [this](const std::string &line) { Memo1->appendPlainText(kvl::gui::FromCp1251(line)); };
      addLine(LoadStr(3) + connection.ModelText());
      addLine(LoadStr(4) + connection.SerialText());
      addLine(LoadStr(5) + connection.CollectorVersionText());
      addLine(LoadStr(6) + connection.FirmwareVersionText());
      addLine("CPU Revision " + std::to_string(CpuRevMinor));
    } catch (const TKVL5140ConnError &) {
      Application->MessageBox(LoadStr(2).c_str(), Caption().c_str(), MB_OK | MB_ICONWARNING);
    }
  }
  FindButton->setEnabled(true);
  if (findHadFocus)
    FindButton->setFocus();
}
