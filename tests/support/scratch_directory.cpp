/*
 * Gives a test a fresh directory under the temp path as its working directory; the destructor
 * returns to the previous one and removes the scratch tree, swallowing errors.
 */
#include "tests/support/scratch_directory.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace kvl::test {

ScratchWorkingDirectory::ScratchWorkingDirectory() : previous_(std::filesystem::current_path()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kvl-scratch-XXXXXX").string();
  // mkdtemp rewrites the X's in the buffer, so pattern then holds the path it made.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a scratch directory");
  directory_ = pattern;
  std::filesystem::current_path(directory_);
}

ScratchWorkingDirectory::~ScratchWorkingDirectory() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
  std::filesystem::remove_all(directory_, ignored);
}

} // namespace kvl::test
