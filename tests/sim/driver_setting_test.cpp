// "sim" chosen by KVL5140_DRIVER with settings behind it (this test's environment
// holds KVL5140_DRIVER=sim:devices=2,stepping=4).
#include <gtest/gtest.h>

#include <array>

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

} // namespace
} // namespace kvl::sim
