#include "platform/tty/tty_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/deadline.h"

namespace kvl::driver {
namespace {

// The rates that termios names and the loader uses; any other rate goes
// through the kernel's termios2 with a free speed.
struct NamedSpeed {
  ULONG rate;
  speed_t constant;
};
constexpr NamedSpeed kNamedSpeeds[] = {{1500000, B1500000}, {3000000, B3000000}};

// Linux has no B-constant beyond B4000000 (6,000,000 baud has none), so a free
// rate is set with TCSETS2 and BOTHER. glibc's <termios.h> declares neither
// struct termios2 nor BOTHER, and the kernel's <asm/termbits.h> clashes with
// it, so the kernel's layout is declared here for the architectures that use
// the generic one (19 control characters); elsewhere a free rate is refused.
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || defined(__riscv)
#define KVL_TTY_HAS_TERMIOS2 1
struct KernelTermios2 {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
constexpr tcflag_t kBother = 0010000;
const unsigned long kTcGets2 = _IOR('T', 0x2A, KernelTermios2);
const unsigned long kTcSets2 = _IOW('T', 0x2B, KernelTermios2);
#endif

// D2XX's modem status bits of the tty's modem lines.
constexpr ULONG kModemCts = FT_MODEM_STATUS_CTS;
constexpr ULONG kModemDsr = 0x20;
constexpr ULONG kModemRi = 0x40;
constexpr ULONG kModemDcd = 0x80;

int OpenRaw(const std::string &path) { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }

constexpr char kNotATerminal[] = "not a terminal device";
constexpr char kHeldElsewhere[] = "in use by another program";

// The system's own text for an error number, as strerror gives it (but thread-safe).
std::string ErrorText(int error) { return std::generic_category().message(error); }

// Gives why to the caller who asked for a reason, and result back.
template <typename Result> Result Refuse(std::string *reason, std::string why, Result result = {}) {
  if (reason)
    *reason = std::move(why);
  return result;
}

} // namespace

bool TtyPort::CanOpen(const std::string &path, std::string *reason) {
  struct stat node {};
  if (::stat(path.c_str(), &node) != 0)
    return Refuse(reason, ErrorText(errno), false);
  if (!S_ISCHR(node.st_mode))
    return Refuse(reason, kNotATerminal, false);
  const int fd = OpenRaw(path);
  // A tty in another program's exclusive mode refuses the probe with EBUSY:
  // it is there, and it is Open that refuses it.
  if (fd < 0)
    return errno == EBUSY || Refuse(reason, ErrorText(errno), false);
  const bool tty = ::isatty(fd) == 1;
  ::close(fd);
  return tty || Refuse(reason, kNotATerminal, false);
}

std::unique_ptr<TtyPort> TtyPort::Open(const std::string &path, std::string *reason) {
  using Result = std::unique_ptr<TtyPort>;
  const int fd = OpenRaw(path);
  if (fd < 0)
    return Refuse<Result>(reason, errno == EBUSY ? kHeldElsewhere : ErrorText(errno));
  auto port = std::make_unique<TtyPort>(fd);
  if (::isatty(fd) != 1)
    return Refuse<Result>(reason, kNotATerminal);
  if (std::string why = port->TakeExclusively(); !why.empty())
    return Refuse<Result>(reason, std::move(why));
  // Reads never block in the kernel (VMIN 0, VTIME 0, O_NONBLOCK): the waits
  // are our polls against the D2XX time-outs.
  const FT_STATUS status = port->UpdateTermios([](termios &t) {
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~CRTSCTS;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
  });
  if (status != FT_OK)
    return Refuse<Result>(reason, "cannot set raw mode: " + ErrorText(errno));
  return port;
}

// A second reader of the tty would take bytes of the collector's answers.
// Programs that take a serial line lock it with flock or put it in exclusive
// mode, so both are checked and both are taken. Exclusive mode does not keep
// out root, whose open succeeds: its state is asked for instead.
std::string TtyPort::TakeExclusively() {
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? kHeldElsewhere : "cannot lock: " + ErrorText(errno);
  int exclusive = 0;
  if (::ioctl(fd_, TIOCGEXCL, &exclusive) == 0 && exclusive != 0)
    return kHeldElsewhere;
  if (::ioctl(fd_, TIOCEXCL) != 0)
    return "cannot take exclusively: " + ErrorText(errno);
  exclusive_ = true;
  return {};
}

// Exclusive mode outlives our close while another descriptor of the tty
// stays open (a device emulator's own end, say): it is cleared, or the next
// open, ours included, would be refused. The lock goes with the descriptor.
TtyPort::~TtyPort() {
  if (exclusive_)
    ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
}

template <typename Change> FT_STATUS TtyPort::UpdateTermios(Change change) {
  termios t{};
  if (::tcgetattr(fd_, &t) != 0)
    return FT_IO_ERROR;
  change(t);
  return ::tcsetattr(fd_, TCSANOW, &t) == 0 ? FT_OK : FT_IO_ERROR;
}

FT_STATUS TtyPort::SetTimeouts(ULONG readMs, ULONG writeMs) {
  readTimeoutMs_ = readMs;
  writeTimeoutMs_ = writeMs;
  return FT_OK;
}

FT_STATUS TtyPort::SetDataCharacteristics(UCHAR wordLength, UCHAR stopBits, UCHAR parity) {
  if (!FT_ValidDataCharacteristics(wordLength, stopBits, parity))
    return FT_INVALID_PARAMETER;
  return UpdateTermios([&](termios &t) {
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    t.c_cflag |= wordLength == FT_BITS_8 ? CS8 : CS7;
    if (stopBits == FT_STOP_BITS_2)
      t.c_cflag |= CSTOPB;
    if (parity != FT_PARITY_NONE)
      t.c_cflag |= PARENB;
    if (parity == FT_PARITY_ODD || parity == FT_PARITY_MARK)
      t.c_cflag |= PARODD;
    if (parity == FT_PARITY_MARK || parity == FT_PARITY_SPACE)
      t.c_cflag |= CMSPAR;
  });
}

FT_STATUS TtyPort::GetModemStatus(ULONG *modemStatus) {
  int lines = 0;
  if (::ioctl(fd_, TIOCMGET, &lines) != 0) {
    // A pseudo-terminal has no modem lines: CTS and the others are clear.
    if (errno == ENOTTY || errno == EINVAL) {
      *modemStatus = 0;
      return FT_OK;
    }
    return FT_IO_ERROR;
  }
  ULONG status = 0;
  status |= (lines & TIOCM_CTS) ? kModemCts : 0;
  status |= (lines & TIOCM_DSR) ? kModemDsr : 0;
  status |= (lines & TIOCM_RI) ? kModemRi : 0;
  status |= (lines & TIOCM_CD) ? kModemDcd : 0;
  *modemStatus = status;
  return FT_OK;
}

FT_STATUS TtyPort::SetFlowControl(USHORT flowControl) {
  if (flowControl != FT_FLOW_NONE && flowControl != FT_FLOW_RTS_CTS)
    return FT_INVALID_PARAMETER;
  return UpdateTermios([&](termios &t) {
    if (flowControl == FT_FLOW_RTS_CTS)
      t.c_cflag |= CRTSCTS;
    else
      t.c_cflag &= ~CRTSCTS;
  });
}

FT_STATUS TtyPort::SetBaudRate(ULONG baudRate) {
  if (baudRate == 0) // B0 would hang up the line
    return FT_INVALID_BAUD_RATE;
  for (const NamedSpeed &named : kNamedSpeeds)
    if (named.rate == baudRate) {
      const FT_STATUS status = UpdateTermios([&](termios &t) { cfsetspeed(&t, named.constant); });
      return status == FT_OK ? FT_OK : FT_INVALID_BAUD_RATE;
    }
  return SetOtherSpeed(baudRate);
}

FT_STATUS TtyPort::SetOtherSpeed(ULONG baudRate) {
#ifdef KVL_TTY_HAS_TERMIOS2
  KernelTermios2 t{};
  if (::ioctl(fd_, kTcGets2, &t) != 0)
    return FT_IO_ERROR;
  t.c_cflag &= ~(CBAUD | CIBAUD); // input speed follows output speed
  t.c_cflag |= kBother;
  t.c_ispeed = baudRate;
  t.c_ospeed = baudRate;
  return ::ioctl(fd_, kTcSets2, &t) == 0 ? FT_OK : FT_INVALID_BAUD_RATE;
#else
  (void)baudRate;
  return FT_INVALID_BAUD_RATE;
#endif
}

FT_STATUS TtyPort::Purge(ULONG mask) {
  const bool rx = (mask & FT_PURGE_RX) != 0;
  const bool tx = (mask & FT_PURGE_TX) != 0;
  if (!rx && !tx)
    return FT_OK;
  const int queues = rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH;
  return ::tcflush(fd_, queues) == 0 ? FT_OK : FT_IO_ERROR;
}

FT_STATUS TtyPort::WaitFor(short events, int timeoutMs, bool &ready) {
  ready = false;
  pollfd entry{fd_, events, 0};
  int result = 0;
  do
    result = ::poll(&entry, 1, timeoutMs);
  while (result < 0 && errno == EINTR);
  if (result < 0 || (entry.revents & (POLLERR | POLLNVAL)))
    return FT_IO_ERROR;
  if (result > 0 && !(entry.revents & events))
    return FT_IO_ERROR; // hung up: the other side is gone
  ready = result > 0;
  return FT_OK;
}

template <typename Step>
FT_STATUS TtyPort::Transfer(ULONG timeoutMs, short events, DWORD count, DWORD *transferred, Step step) {
  const Deadline deadline(timeoutMs);
  DWORD done = 0;
  FT_STATUS status = FT_OK;
  while (done < count) {
    const ssize_t n = step(done);
    if (n > 0) {
      done += static_cast<DWORD>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno != EAGAIN) {
      status = FT_IO_ERROR;
      break;
    }
    // Nothing moved: a poll that runs out ends the transfer with the short
    // count and FT_OK, as D2XX does.
    const int left = deadline.RemainingMs();
    bool ready = false;
    if (left == 0 || (status = WaitFor(events, left, ready)) != FT_OK || !ready)
      break;
  }
  *transferred = done;
  return status;
}

FT_STATUS TtyPort::Read(void *buffer, DWORD count, DWORD *bytesRead) {
  auto *bytes = static_cast<std::uint8_t *>(buffer);
  return Transfer(readTimeoutMs_, POLLIN, count, bytesRead,
                  [&](DWORD done) { return ::read(fd_, bytes + done, count - done); });
}

FT_STATUS TtyPort::Write(const void *buffer, DWORD count, DWORD *bytesWritten) {
  const auto *bytes = static_cast<const std::uint8_t *>(buffer);
  return Transfer(writeTimeoutMs_, POLLOUT, count, bytesWritten,
                  [&](DWORD done) { return ::write(fd_, bytes + done, count - done); });
}

FT_STATUS TtyPort::GetStatus(DWORD *rxQueue, DWORD *txQueue, DWORD *eventStatus) {
  int received = 0;
  int unsent = 0;
  if (::ioctl(fd_, FIONREAD, &received) != 0 || ::ioctl(fd_, TIOCOUTQ, &unsent) != 0)
    return FT_IO_ERROR;
  *rxQueue = static_cast<DWORD>(received);
  *txQueue = static_cast<DWORD>(unsent);
  *eventStatus = 0;
  return FT_OK;
}

} // namespace kvl::driver
