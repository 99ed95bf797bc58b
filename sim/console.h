// The collector's text console, which talks over the same channel after REST:
// a banner, the prompt, an echo of every line received and the answers to the
// two /proc/cpuinfo queries. The line "Test" hands the channel back to the
// packet server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/byte_queue.h"
#include "sim/collector_config.h"

namespace kvl::sim {

inline constexpr char kConsolePrompt[] = "root:~> ";
inline constexpr char kStepQuery[] = "cat /proc/cpuinfo | grep stepping";
inline constexpr char kRevQuery[] = "cat /proc/cpuinfo | grep Rev.";
inline constexpr char kLeaveConsole[] = "Test";

class Console {
public:
  struct FeedResult {
    std::size_t used = 0; // bytes taken from the input
    bool left = false;    // "Test" came: the packet server has the channel again
  };

  // The greeting after REST: the banner lines, then the prompt.
  void Start(const ConsoleConfig &config, ByteQueue &out);
  // Takes input up to and including the line that leaves the console, or all
  // of it. Every complete line is appended to `lines` as received (CR removed).
  FeedResult Feed(std::span<const std::uint8_t> in, const ConsoleConfig &config, ByteQueue &out,
                  std::vector<std::string> &lines);

private:
  // Echo, answer and prompt for one line; false when the line leaves the console.
  bool Serve(const std::string &line, const ConsoleConfig &config, ByteQueue &out);

  std::string line_;
};

} // namespace kvl::sim
