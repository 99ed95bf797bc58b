// Runs a test inside a fresh temporary working directory of its own, so that
// the trace and dump files of cases that run at the same time never meet.
#pragma once

#include <filesystem>

namespace kvl::test {

class ScratchWorkingDirectory {
public:
  ScratchWorkingDirectory();
  ~ScratchWorkingDirectory();
  ScratchWorkingDirectory(const ScratchWorkingDirectory &) = delete;
  ScratchWorkingDirectory &operator=(const ScratchWorkingDirectory &) = delete;

private:
  std::filesystem::path previous_;
  std::filesystem::path directory_;
};

} // namespace kvl::test
