// KVL5140_DRIVER names no backend: every driver call fails with FT_OTHER_ERROR,
// which the search shows as its driver failure, and one line on standard
// error says that the name is unknown and which forms there are.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/driver_backend.h"
#include "platform/ftd2xx.h"

namespace {

TEST(UnknownDriver, EveryCallAnswersOtherError) {
  char description[FT_DESCRIPTION_SIZE] = {};
  char serial[FT_DESCRIPTION_SIZE] = {};
  char *buffers[] = {description, nullptr};
  char collector[] = "KVL-5140 Vibration Analyzer";
  std::uint8_t bytes[4] = {};
  DWORD count = 0, rx = 0, tx = 0, events = 0, id = 0;
  ULONG modem = 0;
  FT_DEVICE type = 0;
  FT_HANDLE handle = nullptr;
  FT_HANDLE some = &count; // any pointer: no backend gets to see it

  const std::vector<std::pair<std::string, std::function<FT_STATUS()>>> calls = {
      {"FT_ListDevices", [&] { return FT_ListDevices(buffers, &count, FT_LIST_ALL | FT_OPEN_BY_DESCRIPTION); }},
      {"FT_OpenEx", [&] { return FT_OpenEx(collector, FT_OPEN_BY_DESCRIPTION, &handle); }},
      {"FT_Close", [&] { return FT_Close(some); }},
      {"FT_ResetDevice", [&] { return FT_ResetDevice(some); }},
      {"FT_SetLatencyTimer", [&] { return FT_SetLatencyTimer(some, 2); }},
      {"FT_SetUSBParameters", [&] { return FT_SetUSBParameters(some, 65536, 65536); }},
      {"FT_SetTimeouts", [&] { return FT_SetTimeouts(some, 1000, 1000); }},
      {"FT_SetDataCharacteristics",
       [&] { return FT_SetDataCharacteristics(some, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE); }},
      {"FT_GetModemStatus", [&] { return FT_GetModemStatus(some, &modem); }},
      {"FT_GetDeviceInfo", [&] { return FT_GetDeviceInfo(some, &type, &id, serial, description, nullptr); }},
      {"FT_SetFlowControl", [&] { return FT_SetFlowControl(some, FT_FLOW_RTS_CTS, 0, 0); }},
      {"FT_SetBaudRate", [&] { return FT_SetBaudRate(some, 1500000); }},
      {"FT_Purge", [&] { return FT_Purge(some, FT_PURGE_RX | FT_PURGE_TX); }},
      {"FT_Read", [&] { return FT_Read(some, bytes, sizeof bytes, &count); }},
      {"FT_Write", [&] { return FT_Write(some, bytes, sizeof bytes, &count); }},
      {"FT_GetStatus", [&] { return FT_GetStatus(some, &rx, &tx, &events); }},
  };
  ASSERT_EQ(calls.size(), 16U);
  testing::internal::CaptureStderr();
  for (const auto &[name, call] : calls)
    EXPECT_EQ(call(), FT_OTHER_ERROR) << name;
  EXPECT_EQ(handle, nullptr);
  // The choice is made once, so the line comes once, whatever follows.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "KVL5140_DRIVER=no-such-driver: not a known driver; use usb or tty:PATH\n");
}

// The forms named are those this process knows, registered backends included.
TEST(UnknownDriver, TheLineNamesTheSettingAndTheKnownForms) {
  kvl::driver::RegisterBackendFactory("demo", [](std::string_view) { return nullptr; });
  for (const std::string setting : {"no-such-driver", "usb:extra", "TTY:/dev/ttyUSB0", ":"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvl::driver::MakeBackend(setting), nullptr) << setting;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "KVL5140_DRIVER=" + setting + ": not a known driver; use usb, tty:PATH or demo\n");
  }
}

} // namespace
