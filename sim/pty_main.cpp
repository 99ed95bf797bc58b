// kvl5140_sim: the simulated collector behind a pseudo-terminal, so that the
// tty backend of another process can talk to it as to a serial line.
//
//   kvl5140_sim [--files-out DIR] [--SETTING=VALUE | --SETTING VALUE]...
//
// SETTING is any key of settings.h (the bridge's keys have no effect here).
// The first line on stdout is the path of the terminal to open. The program
// serves until SIGTERM or SIGINT, or until its stdin (when a pipe or a
// terminal) closes; then, with --files-out, it writes the files it holds and
// its logs into DIR (files_out.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time_seam.h"
#include "sim/collector.h"
#include "sim/files_out.h"
#include "sim/settings.h"

namespace {

using kvl::sim::Collector;

volatile sig_atomic_t stopRequested = 0;
void OnStopSignal(int) { stopRequested = 1; }

struct Options {
  kvl::sim::SimSettings settings;
  std::optional<std::string> filesOut;
};

constexpr int kUsageError = 2;
// Bytes taken from the terminal per read: a whole request of the largest kind fits.
constexpr std::size_t kReadChunk = 64 * 1024;

bool ParseOptions(int argc, char **argv, Options &options, std::string &error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      error = "unexpected argument: " + std::string(arg);
      return false;
    }
    arg.remove_prefix(2);
    std::string_view key = arg, value;
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      key = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      error = "missing value for --" + std::string(key);
      return false;
    }
    if (key == "files-out")
      options.filesOut = std::string(value);
    else if (!kvl::sim::ApplySetting(options.settings, key, value, error))
      return false;
  }
  return true;
}

// Closes a descriptor on every way out.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_;
};

// The master side, and the slave held open by us as well: the master then
// never sees a hang-up while the host closes and reopens the line, and raw
// mode set here stays on the line.
struct Pty {
  Fd master;
  Fd slave;
  std::string path;
};

bool OpenPty(Pty &pty, std::string &error) {
  pty.master.reset(::posix_openpt(O_RDWR | O_NOCTTY));
  if (pty.master.get() < 0 || ::grantpt(pty.master.get()) != 0 || ::unlockpt(pty.master.get()) != 0) {
    error = std::string("posix_openpt: ") + std::strerror(errno);
    return false;
  }
  std::array<char, 256> name{};
  if (::ptsname_r(pty.master.get(), name.data(), name.size()) != 0) {
    error = std::string("ptsname_r: ") + std::strerror(errno);
    return false;
  }
  pty.path = name.data();
  pty.slave.reset(::open(pty.path.c_str(), O_RDWR | O_NOCTTY));
  termios raw{};
  if (pty.slave.get() < 0 || ::tcgetattr(pty.slave.get(), &raw) != 0) {
    error = "cannot open " + pty.path + ": " + std::strerror(errno);
    return false;
  }
  ::cfmakeraw(&raw);
  if (::tcsetattr(pty.slave.get(), TCSANOW, &raw) != 0 ||
      ::fcntl(pty.master.get(), F_SETFL, ::fcntl(pty.master.get(), F_GETFL) | O_NONBLOCK) != 0) {
    error = std::string("cannot set up the terminal: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// stdin ends the program when it closes, if it is something that can close:
// a pipe, a socket or a terminal (not /dev/null or a file).
bool WatchStdin() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0)
    return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(STDIN_FILENO);
}

// One pass of the loop's I/O; false when stdin has closed.
bool ServeOnce(int master, Collector &collector, const pollfd &masterPoll, const pollfd &stdinPoll) {
  if (masterPoll.revents & POLLIN) {
    std::array<std::uint8_t, kReadChunk> buffer;
    const ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n > 0)
      collector.Receive(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  if ((masterPoll.revents & POLLOUT) && !collector.Output().Empty()) {
    const std::span<const std::uint8_t> pending = collector.Output().Front();
    const ssize_t n = ::write(master, pending.data(), pending.size());
    if (n > 0)
      collector.Output().Drop(static_cast<std::size_t>(n));
  }
  if (stdinPoll.revents & (POLLIN | POLLHUP)) {
    std::array<char, 256> ignored;
    if (::read(STDIN_FILENO, ignored.data(), ignored.size()) <= 0)
      return false;
  }
  return true;
}

void Serve(const Pty &pty, Collector &collector) {
  // The stop signals are let through only while the loop waits in ppoll, so
  // none slips in between the test of the flag and the wait.
  sigset_t blocked, waiting;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigprocmask(SIG_BLOCK, &blocked, &waiting);
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGINT);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  const bool watchStdin = WatchStdin();
  while (!stopRequested) {
    collector.Advance(kvl::timing::Now());
    std::array<pollfd, 2> fds{};
    fds[0] = {pty.master.get(), static_cast<short>(POLLIN | (collector.Output().Empty() ? 0 : POLLOUT)), 0};
    fds[1] = {watchStdin ? STDIN_FILENO : -1, POLLIN, 0};
    // Wakes in time for what the collector says on its own.
    timespec untilNext{};
    const timespec *timeout = nullptr;
    if (const auto next = collector.NextOutputAt()) {
      const auto wait = std::max(*next - kvl::timing::Now(), kvl::timing::TimePoint::duration::zero());
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
      untilNext.tv_sec = static_cast<time_t>(seconds.count());
      untilNext.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count());
      timeout = &untilNext;
    }
    if (::ppoll(fds.data(), fds.size(), timeout, &waiting) < 0) {
      if (errno == EINTR)
        continue;
      std::perror("ppoll");
      return;
    }
    if (!ServeOnce(pty.master.get(), collector, fds[0], fds[1]))
      return;
  }
}

} // namespace

int main(int argc, char **argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "kvl5140_sim: %s\nusage: kvl5140_sim [--files-out DIR] [--SETTING=VALUE]...\n",
                 error.c_str());
    return kUsageError;
  }
  Pty pty;
  if (!OpenPty(pty, error)) {
    std::fprintf(stderr, "kvl5140_sim: %s\n", error.c_str());
    return EXIT_FAILURE;
  }
  std::printf("%s\n", pty.path.c_str());
  std::fflush(stdout);

  Collector collector(std::move(options.settings.collector));
  Serve(pty, collector);

  if (options.filesOut && !kvl::sim::WriteFilesOut(collector, *options.filesOut, error)) {
    std::fprintf(stderr, "kvl5140_sim: %s\n", error.c_str());
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
