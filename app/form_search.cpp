// The device search: exactly one FTDI device, opened as the collector.
#include <cstdio>
#include <string>

#include "app/device_descriptions.h"
#include "app/main_form.h"
#include "link/errors.h"
#include "link/messages.h"
#include "platform/gui/application.h"
#include "platform/gui/message_box.h"

namespace {

void ShowWarningBox(const char *text) { MessageBoxA(text, MSG(1), MB_OK | MB_ICONWARNING | MB_TASKMODAL); }

std::string StatusText(const char *format, int status) {
  char text[128];
  std::snprintf(text, sizeof text, format, status);
  return text;
}

} // namespace

DWORD TForm1::ConnectDevices() {
  DeviceCount = 0;
  // The previous device and its trace file are closed before the listing.
  Connections.clear();
  // The driver writes one description per device it reports; the search
  // reads none of them, only the count.
  TDescriptionArray descriptions = TDescriptionArray::ForAttachedDevices();
  const FT_STATUS status =
      FT_ListDevices(descriptions.Entries(), &DeviceCount, FT_LIST_ALL | FT_OPEN_BY_DESCRIPTION);
  if (status == FT_DEVICE_NOT_FOUND) {
    ShowWarningBox(MSG(6));
    return 0;
  }
  if (status != FT_OK) {
    ShowErrorBox(StatusText(MSG(7), static_cast<int>(status)).c_str());
    Application->Terminate();
    return 0;
  }
  if (DeviceCount != 1) {
    ShowWarningBox(MSG(8));
    return 0;
  }
  try {
    TKVL5140Connection &connection = Connections.emplace_back();
    connection.Open();
    connection.SetLogging(LogFlag, DumpFlag);
    return DeviceCount;
  } catch (const TKVL5140ConnError &error) {
    ShowErrorBox(error.c_str());
    return 0;
  }
}
