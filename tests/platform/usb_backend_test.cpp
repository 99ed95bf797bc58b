// The usb backend is real libftdi code. Without an FTDI device attached (the
// test machine's normal state) it must say so, or fail cleanly when libusb
// itself cannot start, and open nothing.
#include <gtest/gtest.h>

#include "platform/driver_backend.h"
#include "platform/ftd2xx.h"
#include "platform/tty/tty_sysfs.h"
#include "platform/usb/usb_port.h"

namespace {

struct UsbBackendTest : ::testing::Test {
  void SetUp() override { previous = kvl::driver::InstallBackend(kvl::driver::MakeUsbBackend()); }
  void TearDown() override { kvl::driver::InstallBackend(std::move(previous)); }
  std::unique_ptr<kvl::driver::Backend> previous;
};

TEST_F(UsbBackendTest, WithoutADeviceListsNoneAndOpensNothing) {
  char buffer[FT_DESCRIPTION_SIZE] = "untouched";
  char *buffers[] = {buffer, nullptr};
  DWORD count = 0;
  const FT_STATUS listed = FT_ListDevices(buffers, &count, FT_LIST_ALL | FT_OPEN_BY_DESCRIPTION);
  if (listed == FT_OK)
    GTEST_SKIP() << count << " FTDI device(s) attached; this test wants none";
  RecordProperty("list_status", static_cast<int>(listed));
  EXPECT_TRUE(listed == FT_DEVICE_NOT_FOUND || listed == FT_OTHER_ERROR) << listed;
  EXPECT_STREQ(buffer, "untouched");

  char collector[] = "KVL-5140 Vibration Analyzer";
  FT_HANDLE handle = nullptr;
  EXPECT_NE(FT_OpenEx(collector, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(UsbBackendTest, AHandleItNeverGaveIsRefused) {
  int notADevice = 0;
  FT_HANDLE handle = &notADevice;
  DWORD rx = 0, tx = 0, events = 0, count = 0;
  ULONG modem = 0;
  std::uint8_t byte = 0;
  EXPECT_EQ(FT_GetStatus(handle, &rx, &tx, &events), FT_INVALID_HANDLE);
  EXPECT_EQ(FT_GetModemStatus(handle, &modem), FT_INVALID_HANDLE);
  EXPECT_EQ(FT_Read(handle, &byte, 1, &count), FT_INVALID_HANDLE);
  EXPECT_EQ(FT_Write(handle, &byte, 1, &count), FT_INVALID_HANDLE);
  EXPECT_EQ(FT_Close(handle), FT_INVALID_HANDLE);
}

// The link chooses 6,000,000 baud by D2XX type 8 and RTS/CTS by bit 0x10.
// Both backends number the chips as the vendor driver does: the usb backend
// from libftdi's chip type, the tty backend from the USB release number.
TEST(UsbMapping, ChipTypesAndModemLinesInD2xxTerms) {
  const struct {
    ftdi_chip_type chip;
    unsigned bcdDevice;
    FT_DEVICE type;
  } types[] = {{TYPE_AM, 0x0200, FT_DEVICE_AM},        {TYPE_BM, 0x0400, FT_DEVICE_BM},
               {TYPE_2232C, 0x0500, FT_DEVICE_2232C},  {TYPE_R, 0x0600, FT_DEVICE_232R},
               {TYPE_2232H, 0x0700, FT_DEVICE_2232H},  {TYPE_4232H, 0x0800, FT_DEVICE_4232H},
               {TYPE_232H, 0x0900, FT_DEVICE_232H},    {TYPE_230X, 0x1000, FT_DEVICE_X_SERIES}};
  for (const auto &row : types) {
    EXPECT_EQ(kvl::driver::D2xxDeviceType(row.chip), row.type) << row.chip;
    kvl::driver::TtyUsbInfo info;
    info.found = true;
    info.vendorId = 0x0403;
    info.bcdDevice = row.bcdDevice;
    info.serialNumber = "FT123456";
    EXPECT_EQ(kvl::driver::DeviceTypeOf(info), row.type) << std::hex << row.bcdDevice;
  }
  EXPECT_EQ(FT_DEVICE_AM, 1u);
  EXPECT_EQ(FT_DEVICE_X_SERIES, 9u);
  // An early BM chip reports 0x0200 without a serial number.
  kvl::driver::TtyUsbInfo earlyBm;
  earlyBm.vendorId = 0x0403;
  earlyBm.bcdDevice = 0x0200;
  EXPECT_EQ(kvl::driver::DeviceTypeOf(earlyBm), FT_DEVICE_BM);
  earlyBm.vendorId = 0x067B; // another maker's bridge
  EXPECT_EQ(kvl::driver::DeviceTypeOf(earlyBm), FT_DEVICE_UNKNOWN);

  const struct {
    unsigned short polled;
    ULONG status;
  } lines[] = {{0x0000, 0x0000}, {0x0010, 0x0010}, {0x6011, 0x6010}, {0x60E0, 0x60E0}, {0x000F, 0x0000}};
  for (const auto &row : lines)
    EXPECT_EQ(kvl::driver::D2xxModemStatus(row.polled), row.status) << row.polled;
}

} // namespace
