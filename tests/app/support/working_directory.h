// Runs a test inside a fresh temporary working directory, where the trace
// file lands.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kvl::test {

// Moves the process into a new directory under the system temporary directory for the object's
// lifetime. It then returns to the previous directory and deletes the new one with all its
// contents, ignoring any error. The constructor throws before changing directory if the directory
// cannot be made.
class ScopedWorkingDirectory {
public:
  ScopedWorkingDirectory() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvl_app_XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern ends up holding the directory's
    // name.
    if (::mkdtemp(pattern.data()) == nullptr)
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
  const std::filesystem::path &Path() const { return directory_; }

private:
  std::filesystem::path previous_;
  std::filesystem::path directory_;
};

} // namespace kvl::test
