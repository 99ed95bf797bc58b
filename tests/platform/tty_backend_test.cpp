// The tty backend against a pseudo-terminal pair: the backend opens the slave
// side as the bridge, a peer on the master side plays the device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/driver_backend.h"
#include "platform/ftd2xx.h"
#include "platform/tty/tty_sysfs.h"
#include "tests/support/scratch_directory.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr char kCollector[] = "KVL-5140 Vibration Analyzer";
// Upper bounds for exchanges that complete at once; a passing test never waits them out.
constexpr ULONG kGenerousMs = 10'000;
// The one time-out these tests let pass, kept tiny (a real wait on the pty).
constexpr ULONG kShortMs = 20;
constexpr DWORD kBlock = 32768;

FT_STATUS ListOnce(DWORD &count) {
  char buffer[FT_DESCRIPTION_SIZE] = {};
  char *buffers[] = {buffer, nullptr};
  count = 0;
  return FT_ListDevices(buffers, &count, FT_LIST_ALL | FT_OPEN_BY_DESCRIPTION);
}

FT_STATUS OpenCollector(FT_HANDLE &handle) {
  return FT_OpenEx(const_cast<char *>(kCollector), FT_OPEN_BY_DESCRIPTION, &handle);
}

// The backend that the setting names, installed for the test's scope.
class ScopedBackend {
public:
  explicit ScopedBackend(const std::string &setting)
      : previous_(kvl::driver::InstallBackend(kvl::driver::MakeBackend(setting))) {}
  ~ScopedBackend() { kvl::driver::InstallBackend(std::move(previous_)); }

private:
  std::unique_ptr<kvl::driver::Backend> previous_;
};

Bytes Pattern(std::size_t size, unsigned seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 131 + seed + i / 256) & 0xFF);
  return bytes;
}

// The master side of a pseudo-terminal, in blocking mode.
class Peer {
public:
  Peer() {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0)
      return;
    std::array<char, 128> name{};
    if (::ptsname_r(fd_, name.data(), name.size()) == 0)
      path_ = name.data();
  }
  ~Peer() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  const std::string &SlavePath() const { return path_; }
  // The master's termios calls reach the slave's settings.
  int MasterFd() const { return fd_; }

  bool Send(const Bytes &bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0)
        return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  Bytes Receive(std::size_t count) const {
    Bytes bytes(count);
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::read(fd_, bytes.data() + done, count - done);
      if (n <= 0)
        break;
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
  }

private:
  int fd_ = -1;
  std::string path_;
};

class TtyBackendTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(peer_.SlavePath().empty()) << "no pseudo-terminal";
    previous_ = kvl::driver::InstallBackend(kvl::driver::MakeTtyBackend(peer_.SlavePath()));
    ASSERT_EQ(FT_OpenEx(const_cast<char *>(kCollector), FT_OPEN_BY_DESCRIPTION, &handle_), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(handle_, kGenerousMs, kGenerousMs), FT_OK);
  }
  void TearDown() override {
    if (handle_)
      FT_Close(handle_);
    kvl::driver::InstallBackend(std::move(previous_));
  }

  DWORD Queued() const {
    DWORD rx = 0, tx = 0, events = 0;
    EXPECT_EQ(FT_GetStatus(handle_, &rx, &tx, &events), FT_OK);
    return rx;
  }
  // Bytes the peer sent reach the slave's queue a moment later.
  DWORD WaitUntilQueued(DWORD count) const {
    for (int pass = 0; pass < 10'000 && Queued() < count; ++pass)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Queued();
  }
  Bytes ReadFromBridge(DWORD count) const {
    Bytes bytes(count);
    DWORD got = 0;
    EXPECT_EQ(FT_Read(handle_, bytes.data(), count, &got), FT_OK);
    bytes.resize(got);
    return bytes;
  }

  Peer peer_;
  std::unique_ptr<kvl::driver::Backend> previous_;
  FT_HANDLE handle_ = nullptr;
};

TEST_F(TtyBackendTest, ListsOneDeviceWithTheCollectorsDescription) {
  char first[FT_DESCRIPTION_SIZE] = {};
  char second[FT_DESCRIPTION_SIZE] = "untouched";
  char *buffers[] = {first, second, nullptr};
  DWORD count = 0;
  ASSERT_EQ(FT_ListDevices(buffers, &count, FT_LIST_ALL | FT_OPEN_BY_DESCRIPTION), FT_OK);
  EXPECT_EQ(count, 1U);
  EXPECT_STREQ(first, kCollector);
  EXPECT_STREQ(second, "untouched");

  FT_DEVICE type = 99;
  DWORD id = 99;
  char serial[FT_DESCRIPTION_SIZE] = {}, description[FT_DESCRIPTION_SIZE] = {};
  ASSERT_EQ(FT_GetDeviceInfo(handle_, &type, &id, serial, description, nullptr), FT_OK);
  EXPECT_EQ(type, FT_DEVICE_UNKNOWN); // no USB chip behind a pseudo-terminal
  EXPECT_STREQ(description, kCollector);
}

TEST_F(TtyBackendTest, OpeningByAnotherDescriptionFails) {
  char other[] = "USB Serial Converter";
  FT_HANDLE second = nullptr;
  EXPECT_EQ(FT_OpenEx(other, FT_OPEN_BY_DESCRIPTION, &second), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(second, nullptr);
}

TEST_F(TtyBackendTest, BlocksArriveIntactInBothDirections) {
  for (const DWORD size : {DWORD{1}, DWORD{12}, kBlock}) {
    const Bytes out = Pattern(size, 1);
    auto received = std::async(std::launch::async, [&] { return peer_.Receive(size); });
    DWORD written = 0;
    ASSERT_EQ(FT_Write(handle_, out.data(), size, &written), FT_OK);
    EXPECT_EQ(written, size);
    EXPECT_EQ(received.get(), out) << size;

    const Bytes in = Pattern(size, 2);
    auto sent = std::async(std::launch::async, [&] { return peer_.Send(in); });
    EXPECT_EQ(ReadFromBridge(size), in) << size;
    EXPECT_TRUE(sent.get());
  }
}

TEST_F(TtyBackendTest, ReadReturnsShortOnceItsTimeoutHasPassed) {
  ASSERT_EQ(FT_SetTimeouts(handle_, kShortMs, kShortMs), FT_OK);
  EXPECT_TRUE(ReadFromBridge(10).empty()); // a silent line

  const Bytes five = Pattern(5, 3);
  ASSERT_TRUE(peer_.Send(five));
  ASSERT_EQ(WaitUntilQueued(5), 5U);
  EXPECT_EQ(ReadFromBridge(10), five);
}

TEST_F(TtyBackendTest, QueueCountsAndPurge) {
  ASSERT_TRUE(peer_.Send(Pattern(7, 4)));
  ASSERT_EQ(WaitUntilQueued(7), 7U);
  DWORD rx = 0, tx = 99, events = 99;
  ASSERT_EQ(FT_GetStatus(handle_, &rx, &tx, &events), FT_OK);
  EXPECT_EQ(rx, 7U);
  EXPECT_EQ(tx, 0U);
  EXPECT_EQ(events, 0U);

  ASSERT_EQ(FT_Purge(handle_, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
  EXPECT_EQ(Queued(), 0U);
  ASSERT_EQ(FT_SetTimeouts(handle_, kShortMs, kShortMs), FT_OK);
  EXPECT_TRUE(ReadFromBridge(7).empty());
}

TEST_F(TtyBackendTest, MissingCtsIsReportedClear) {
  ULONG status = 0xFFFF;
  ASSERT_EQ(FT_GetModemStatus(handle_, &status), FT_OK);
  EXPECT_EQ(status & FT_MODEM_STATUS_CTS, 0U);
}

// The link's set-up lands in the tty's settings, each of the three rates included.
TEST_F(TtyBackendTest, SetUpReachesTheTermios) {
  constexpr tcflag_t kOtherSpeed = 0010000; // the kernel's BOTHER: a rate without a B-constant
  const struct {
    ULONG rate;
    tcflag_t speedBits;
  } rows[] = {{1500000, B1500000}, {3000000, B3000000}, {6000000, kOtherSpeed}};
  ASSERT_EQ(FT_ResetDevice(handle_), FT_OK);
  ASSERT_EQ(FT_SetLatencyTimer(handle_, 2), FT_OK);
  ASSERT_EQ(FT_SetUSBParameters(handle_, 65536, 65536), FT_OK);
  ASSERT_EQ(FT_SetDataCharacteristics(handle_, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE), FT_OK);
  ASSERT_EQ(FT_SetFlowControl(handle_, FT_FLOW_RTS_CTS, 0, 0), FT_OK);
  const int observer = peer_.MasterFd(); // the slave is the backend's alone
  for (const auto &row : rows) {
    ASSERT_EQ(FT_SetBaudRate(handle_, row.rate), FT_OK) << row.rate;
    termios t{};
    ASSERT_EQ(::tcgetattr(observer, &t), 0);
    EXPECT_EQ(t.c_cflag & CBAUD, row.speedBits) << row.rate;
    EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | CRTSCTS), tcflag_t{CS8 | CRTSCTS});
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0U);
  }
  ASSERT_EQ(FT_SetFlowControl(handle_, FT_FLOW_NONE, 0, 0), FT_OK);
  termios t{};
  ASSERT_EQ(::tcgetattr(observer, &t), 0);
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0U);
  EXPECT_EQ(t.c_cflag & CBAUD, kOtherSpeed); // the rate stays
  EXPECT_EQ(FT_SetBaudRate(handle_, 0), FT_INVALID_BAUD_RATE);
}

TEST_F(TtyBackendTest, AClosedHandleIsNoLongerServed) {
  ASSERT_EQ(FT_Close(handle_), FT_OK);
  DWORD rx = 0, tx = 0, events = 0;
  EXPECT_EQ(FT_GetStatus(handle_, &rx, &tx, &events), FT_INVALID_HANDLE);
  EXPECT_EQ(FT_Close(handle_), FT_INVALID_HANDLE);
  handle_ = nullptr;
}

// A second reader of the tty would take bytes of the answers: while the
// backend holds it, neither a second open of ours nor a program that asks
// for the tty in either of the usual ways gets it. Closing gives it back.
TEST_F(TtyBackendTest, TheTtyIsTakenExclusively) {
  FT_HANDLE second = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(OpenCollector(second), FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "KVL5140_DRIVER=tty:" + peer_.SlavePath() + ": in use by another program\n");
  EXPECT_EQ(second, nullptr);

  const int other = ::open(peer_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (other < 0) {
    EXPECT_EQ(errno, EBUSY); // exclusive mode keeps out all but root
  } else {
    int exclusive = 0;
    EXPECT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(other);
  }

  ASSERT_EQ(FT_Close(handle_), FT_OK);
  handle_ = nullptr;
  // Exclusive mode of a pseudo-terminal outlives the slave's last close; it
  // was cleared, or this open would be refused.
  ASSERT_EQ(OpenCollector(handle_), FT_OK);
}

// A tty that another program holds is there, but opening it fails, and the
// line names the tty; once the other program lets go, it opens.
TEST(TtyBackend, ATtyHeldElsewhereIsAFailedOpen) {
  const struct {
    const char *holder;
    std::function<bool(int)> take, release;
  } rows[] = {
      {"advisory lock", [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; },
       [](int fd) { return ::flock(fd, LOCK_UN) == 0; }},
      {"exclusive mode", [](int fd) { return ::ioctl(fd, TIOCEXCL) == 0; },
       [](int fd) { return ::ioctl(fd, TIOCNXCL) == 0; }},
  };
  for (const auto &row : rows) {
    Peer peer;
    ASSERT_FALSE(peer.SlavePath().empty()) << "no pseudo-terminal";
    const int other = ::open(peer.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(row.take(other)) << row.holder;
    ScopedBackend backend("tty:" + peer.SlavePath());

    testing::internal::CaptureStderr();
    DWORD count = 0;
    EXPECT_EQ(ListOnce(count), FT_OK) << row.holder;
    EXPECT_EQ(count, 1U) << row.holder;
    FT_HANDLE handle = nullptr;
    for (int find = 0; find < 2; ++find)
      EXPECT_EQ(OpenCollector(handle), FT_DEVICE_NOT_OPENED) << row.holder;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "KVL5140_DRIVER=tty:" + peer.SlavePath() + ": in use by another program\n")
        << row.holder;

    ASSERT_TRUE(row.release(other)) << row.holder;
    ASSERT_EQ(OpenCollector(handle), FT_OK) << row.holder;
    EXPECT_EQ(FT_Close(handle), FT_OK);
    ::close(other);
  }
}

// A setting that names no usable tty lists nothing and opens nothing, so the
// search shows "No device connected"; one line on standard error names the
// setting and the cause, once however often the search asks.
TEST(TtyBackend, UnusablePathIsDeviceNotFoundWithItsReason) {
  const kvl::test::ScratchWorkingDirectory directory;
  const fs::path scratch = fs::current_path();
  fs::create_directories(scratch / "directory");
  std::ofstream(scratch / "regular-file") << "not a tty\n";
  const struct {
    std::string setting, line;
  } rows[] = {
      {"tty", "KVL5140_DRIVER=tty: no tty named; use tty:PATH\n"},
      {"tty:", "KVL5140_DRIVER=tty: no tty named; use tty:PATH\n"},
      {"tty:/nonexistent/ttyUSB9", "KVL5140_DRIVER=tty:/nonexistent/ttyUSB9: No such file or directory\n"},
      {"tty:" + (scratch / "directory").string(),
       "KVL5140_DRIVER=tty:" + (scratch / "directory").string() + ": not a terminal device\n"},
      {"tty:" + (scratch / "regular-file").string(),
       "KVL5140_DRIVER=tty:" + (scratch / "regular-file").string() + ": not a terminal device\n"},
      {"tty:/dev/null", "KVL5140_DRIVER=tty:/dev/null: not a terminal device\n"},
  };
  for (const auto &row : rows) {
    ScopedBackend backend(row.setting);
    testing::internal::CaptureStderr();
    for (int find = 0; find < 3; ++find) {
      DWORD count = 0;
      EXPECT_EQ(ListOnce(count), FT_DEVICE_NOT_FOUND) << row.setting;
      FT_HANDLE handle = nullptr;
      EXPECT_EQ(OpenCollector(handle), FT_DEVICE_NOT_FOUND) << row.setting;
      EXPECT_EQ(handle, nullptr);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.line);
  }
}

// A tty of a USB adapter: sysfs links the tty to its port under the USB
// device, whose attributes give the description and the chip.
TEST(TtySysfs, FindsTheUsbDeviceAboveTheTty) {
  const kvl::test::ScratchWorkingDirectory directory;
  const fs::path root = fs::current_path();
  const fs::path usb = root / "devices" / "pci0000:00" / "usb1" / "1-2";
  const fs::path port = usb / "1-2:1.0" / "ttyUSB7";
  fs::create_directories(port);
  fs::create_directories(root / "class" / "tty" / "ttyUSB7");
  fs::create_directory_symlink(port, root / "class" / "tty" / "ttyUSB7" / "device");
  const auto write = [&](const char *name, const char *text) { std::ofstream(usb / name) << text << '\n'; };
  write("product", "Vibration Bridge");
  write("serial", "KV123456");
  write("idVendor", "0403");
  write("idProduct", "6014");
  write("bcdDevice", "0900");

  const kvl::driver::TtyUsbInfo info = kvl::driver::ReadTtyUsbInfo("ttyUSB7", root);
  EXPECT_TRUE(info.found);
  EXPECT_EQ(info.product, "Vibration Bridge");
  EXPECT_EQ(info.serialNumber, "KV123456");
  EXPECT_EQ(info.productId, 0x6014U);
  EXPECT_EQ(kvl::driver::DeviceTypeOf(info), FT_DEVICE_232H);
  EXPECT_FALSE(kvl::driver::ReadTtyUsbInfo("3", root).found); // a pseudo-terminal has no entry
}

} // namespace
