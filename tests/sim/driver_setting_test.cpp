// "sim" chosen by KVL5140_DRIVER with settings behind it (this test's environment
// holds KVL5140_DRIVER=sim:devices=2,stepping=4).
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/driver_backend.h"

#include "platform/ftd2xx.h"
#include "sim/sim_backend.h"

namespace kvl::sim {
namespace {

TEST(SimDriverSetting, EnvironmentChoosesTheSimWithItsSettings) {
  RegisterSimBackend();
  std::array<char, FT_DESCRIPTION_SIZE> a{}, b{}, c{};
  char *buffers[] = {a.data(), b.data(), c.data(), nullptr};
  DWORD count = 0;
  ASSERT_EQ(FT_ListDevices(buffers, &count, FT_LIST_ALL | FT_OPEN_BY_DESCRIPTION), FT_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_STREQ(b.data(), kSimDescription);
}

// A setting the simulated collector cannot take leaves the process without a
// backend (the search then fails with the driver's status), and one line on
// standard error names the whole setting and what is wrong with it.
TEST(SimDriverSetting, AnUnusableSettingSaysWhy) {
  RegisterSimBackend();
  const struct {
    std::string setting, reason;
  } rows[] = {
      {"sim:bogus=1", "unknown setting: bogus"},
      {"sim:stepping=x", "bad value for stepping: x"},
      {"sim:devices=2,cts", "setting without a value: cts"},
      {"simulator", "not a known driver; use usb, tty:PATH or sim"},
  };
  for (const auto &row : rows) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(driver::MakeBackend(row.setting), nullptr) << row.setting;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "KVL5140_DRIVER=" + row.setting + ": " + row.reason + "\n");
  }
  testing::internal::CaptureStderr();
  EXPECT_NE(driver::MakeBackend("sim:stepping=4"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
} // namespace kvl::sim
