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

// The link's latency timer.
inline constexpr UCHAR kLinkLatencyMs = 2;

class OpenedChipTest : public ::testing::Test {
protected:
  void AttachAndOpen(usbdouble::ChipModel model) {
    chip = &bus.Attach({model});
    char description[] = "KVL-5140 Vibration Analyzer";
    ASSERT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
  }
  // The link's set-up of the receive side, with its data time-out.
  void SetUpAsTheLink(ULONG readTimeoutMs) {
    ASSERT_EQ(FT_SetLatencyTimer(handle, kLinkLatencyMs), FT_OK);
    ASSERT_EQ(FT_SetUSBParameters(handle, 65536, 65536), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(handle, readTimeoutMs, 1000), FT_OK);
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
  // Up to count bytes, as FT_Read returns them.
  usbdouble::Bytes Read(std::size_t count) {
    usbdouble::Bytes got(count);
    DWORD n = 0;
    EXPECT_EQ(FT_Read(handle, got.data(), static_cast<DWORD>(count), &n), FT_OK);
    got.resize(n);
    return got;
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
