// The whole link through the tty backend against the simulated collector run
// as its own program on a pseudo-terminal: the image written to "swap", read
// back and verified, the update started with "kernel"; then the program's
// written-out "swap" is compared with the image.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "link/connection.h"
#include "link/messages.h"
#include "link/trans_buffer.h"
#include "platform/driver_backend.h"
#include "platform/time_seam.h"
#include "resources/embedded_resources.h"
#include "tests/sim/transfer_driver.h"
#include "tests/support/scratch_directory.h"

extern char **environ;

namespace kvl::sim {
namespace {

constexpr std::uint32_t kSwap = 5, kKernel = 0;

// The program with a pipe on its stdin and one on its stdout. Closing stdin
// ends it; the destructor does that and waits for it on every way out.
class SimProgram {
public:
  explicit SimProgram(const std::string &filesOut) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = KVL5140_SIM_PROGRAM, option = "--files-out", dir = filesOut;
    char *argv[] = {program.data(), option.data(), dir.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~SimProgram() { Stop(); }

  // The first line it prints: the terminal's path.
  std::string ReadPath() {
    std::string line;
    char c = 0;
    while (::read(stdout_, &c, 1) == 1 && c != '\n')
      line.push_back(c);
    return line;
  }

  // Ends it by closing its stdin; its exit status, or -1.
  int Stop() {
    if (stdin_ >= 0)
      ::close(stdin_);
    if (stdout_ >= 0)
      ::close(stdout_);
    stdin_ = stdout_ = -1;
    if (pid_ <= 0)
      return -1;
    int status = 0;
    const pid_t pid = pid_;
    pid_ = -1;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
      return -1;
    return WEXITSTATUS(status);
  }

private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

// The real clock, with a record of the pauses asked for: the line is real, so
// time must run, but the good path must not have waited out a time-out.
class RecordingRealClock : public timing::Clock {
public:
  void Sleep(timing::Milliseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      if (duration.count() != 0)
        pauses_.push_back(duration);
    }
    std::this_thread::sleep_for(duration);
  }
  timing::TimePoint Now() override { return std::chrono::steady_clock::now(); }
  std::time_t TimeOfDay() override { return std::time(nullptr); }
  std::vector<timing::Milliseconds> Pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

private:
  std::mutex mutex_;
  std::vector<timing::Milliseconds> pauses_;
};

std::vector<std::uint8_t> ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> ReadLines(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST(PtyEndToEnd, ImageWrittenAndVerifiedThroughTheTtyBackend) {
  SetMsgLanguage(1);
  resources::RegisterEmbeddedResources();
  const std::vector<std::uint8_t> expected = test::BootImageBytes();
  // A directory of this run's own: runs of other builds may go on beside it.
  const kvl::test::ScratchWorkingDirectory scratch;
  const auto dir = std::filesystem::current_path() / "collector";

  RecordingRealClock clock;
  timing::InstallClock(&clock);
  struct Uninstall {
    ~Uninstall() {
      driver::InstallBackend(nullptr);
      timing::InstallClock(nullptr);
    }
  } uninstall; // also when an assertion leaves early
  SimProgram program(dir.string());
  const std::string path = program.ReadPath();
  ASSERT_TRUE(path.starts_with("/dev/")) << "the program printed no terminal: '" << path << "'";
  driver::InstallBackend(driver::MakeTtyBackend(path));
  {
    TResReadTransBuffer image("KVL5140", "LOADBIN");
    TKVL5140Connection connection;
    ASSERT_TRUE(connection.Open());
    connection.Bind(&image);

    ASSERT_NO_FATAL_FAILURE(test::WriteAndReadBack(connection, kSwap));
    EXPECT_EQ(image.GetPosition(), expected.size());
    std::string err;
    connection.StartWriteRequest(kKernel, err);
  }
  // Both write requests paused before their answer. The line is real and a
  // loaded machine can let a header time-out pass, so a drain's pauses may
  // come too; the image is verified whole all the same.
  const std::vector<timing::Milliseconds> pauses = clock.Pauses();
  EXPECT_EQ(std::count(pauses.begin(), pauses.end(), timing::Milliseconds(200)), 2);
  EXPECT_EQ(std::count(pauses.begin(), pauses.end(), timing::Milliseconds(200)) +
                std::count(pauses.begin(), pauses.end(), timing::Milliseconds(1000)),
            static_cast<std::ptrdiff_t>(pauses.size()))
      << "a pause other than the write request's or the drain's";

  ASSERT_EQ(program.Stop(), 0);
  EXPECT_TRUE(ReadFile(dir / "swap") == expected) << "the program's swap differs from the image";
  const std::vector<std::string> requests = ReadLines(dir / "requests.log");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "WRQ swap");
  EXPECT_EQ(requests.back(), "WRQ kernel");
}

} // namespace
} // namespace kvl::sim
