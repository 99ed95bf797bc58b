#include "sim/console.h"

#include <string_view>

namespace kvl::sim {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
// A line longer than this is served as if its line feed had come: the console's
// line editor holds no more.
constexpr std::size_t kMaxLine = 1024;

void Put(ByteQueue &out, std::string_view text) {
  out.Append(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
}

void PutLine(ByteQueue &out, std::string_view text) {
  Put(out, text);
  Put(out, kLineEnd);
}

// What the console prints for a command line; empty for an empty line.
std::string AnswerTo(const std::string &line, const ConsoleConfig &config) {
  if (line == kStepQuery)
    return "stepping\t: " + std::to_string(config.stepping);
  if (line == kRevQuery)
    return "Hardware\t: KVL-5140 Rev. " + std::to_string(config.revMajor) + "." + std::to_string(config.revMinor);
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos)
    return {};
  const std::size_t end = line.find(' ', start);
  return "-sh: " + line.substr(start, end - start) + ": not found";
}

} // namespace

void Console::Start(const ConsoleConfig &config, ByteQueue &out) {
  line_.clear();
  if (config.behaviour == ConsoleBehaviour::Silent)
    return;
  for (const std::string &line : config.banner)
    PutLine(out, line);
  if (config.behaviour == ConsoleBehaviour::Normal)
    Put(out, kConsolePrompt);
}

Console::FeedResult Console::Feed(std::span<const std::uint8_t> in, const ConsoleConfig &config, ByteQueue &out,
                                  std::vector<std::string> &lines) {
  FeedResult result;
  while (result.used < in.size()) {
    const char c = static_cast<char>(in[result.used++]);
    if (c == '\r')
      continue;
    if (c != '\n') {
      line_.push_back(c);
      if (line_.size() < kMaxLine)
        continue;
    }
    const std::string line = std::move(line_);
    line_.clear();
    lines.push_back(line);
    if (!Serve(line, config, out)) {
      result.left = true;
      break;
    }
  }
  return result;
}

bool Console::Serve(const std::string &line, const ConsoleConfig &config, ByteQueue &out) {
  // "Test" is not echoed: the host writes it without reading, and a late echo
  // would only wait in its queue for the next packet exchange to purge it.
  if (line == kLeaveConsole)
    return false;
  if (config.behaviour == ConsoleBehaviour::Silent)
    return true;
  PutLine(out, line);
  if (const std::string answer = AnswerTo(line, config); !answer.empty())
    PutLine(out, answer);
  if (config.behaviour == ConsoleBehaviour::Normal)
    Put(out, kConsolePrompt);
  return true;
}

} // namespace kvl::sim
