// Fixtures shared by the connection tests: an opened connection over the
// scripted backend with a virtual clock, and a fresh working directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "link/connection.h"
#include "link/messages.h"
#include "platform/time_seam.h"
#include "tests/support/scripted_backend.h"

namespace kvl::test {

// Runs a test inside a fresh temporary working directory, so that the trace
// and dump files land there.
class ScopedWorkingDirectory {
public:
  ScopedWorkingDirectory() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvl_connection_XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    std::filesystem::current_path(directory_);
  }
  ~ScopedWorkingDirectory() {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  ScopedWorkingDirectory(const ScopedWorkingDirectory &) = delete;
  ScopedWorkingDirectory &operator=(const ScopedWorkingDirectory &) = delete;

private:
  std::filesystem::path previous_;
  std::filesystem::path directory_;
};

// English texts, a virtual clock and a scripted device.
class ScriptedTest : public ::testing::Test {
protected:
  ScriptedTest() { SetMsgLanguage(1); }
  ScopedScriptedBackend backend;
  timing::ScopedVirtualClock clock;
};

// A connection opened against the scripted device, with the set-up calls forgotten.
class OpenedConnectionTest : public ScriptedTest {
protected:
  void SetUp() override {
    ASSERT_TRUE(connection.Open());
    backend->calls.clear();
  }
  TKVL5140Connection connection;
};

} // namespace kvl::test
