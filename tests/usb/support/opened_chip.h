// A test with one simulated chip opened through the driver calls of the usb
// backend, on the virtual clock; at its end the handle is closed and nothing
// may be left open or have waited without a limit.
#pragma once

#include <gtest/gtest.h>

#include <numeric>

#include "platform/ftd2xx.h"
#include "tests/usb/support/usb_bus.h"

namespace kvl::test {

// 1, 2, 3, ... as bytes.
inline usbdouble::Bytes Counting(std::size_t n) {
  usbdouble::Bytes bytes(n);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

class OpenedChipTest : public ::testing::Test {
protected:
  void AttachAndOpen(usbdouble::ChipModel model) {
    chip = &bus.Attach({model});
    char description[] = "KVL-5140 Vibration Analyzer";
    ASSERT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
  }
  void TearDown() override {
    if (handle)
      FT_Close(handle);
    EXPECT_EQ(usbdouble::OpenHandles(), 0);
    EXPECT_EQ(usbdouble::UnboundedWaits(), 0);
    EXPECT_EQ(usbdouble::PendingTransfers(), 0);
    EXPECT_EQ(usbdouble::UnhandledSteps(), 0);
  }
  static timing::Milliseconds Since(timing::TimePoint start) {
    return std::chrono::duration_cast<timing::Milliseconds>(timing::Now() - start);
  }
  // FT_GetStatus's receive-queue count.
  DWORD RxQueue() {
    DWORD rx = 0, tx = 0, events = 0;
    EXPECT_EQ(FT_GetStatus(handle, &rx, &tx, &events), FT_OK);
    return rx;
  }

  timing::ScopedVirtualClock clock;
  ScopedUsbBus bus{clock.clock()};
  ScopedUsbBackend backend;
  usbdouble::Chip *chip = nullptr;
  FT_HANDLE handle = nullptr;
};

} // namespace kvl::test
