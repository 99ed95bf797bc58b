/*
 * Turns the host's bytes into served requests and queued answer bytes. Receive first lets any
 * flood catch up, then hands the input either to the console, while one is active, or to the
 * request reader. Each complete request goes to Serve, which logs it, takes a fault rule if one
 * matches, performs it through the file server or the text commands, and frames the answer onto
 * output_. REST only raises enterConsole_, so the console greeting follows the queued ACK. Once a
 * flood starts, it keeps adding bytes on every Advance, and each later request is only logged as
 * ignored.
 */
#include "sim/collector.h"

#include <algorithm>
#include <cstdio>

#include "platform/time_seam.h"
#include "sim/identity.h"

namespace kvl::sim {
namespace {

// The block number that DATA and ACK carry in front of any file bytes, and the size of REST's
// all-zero answer.
constexpr std::size_t kBlockNumberSize = 4;

// What a flood sends, and how often.
constexpr std::string_view kFloodLine = "sensor0: FIFO overrun, sample lost\r\n";
constexpr timing::Milliseconds kFloodLinePeriod{500};
constexpr std::size_t kFloodJunkSize = 16;
constexpr timing::Milliseconds kFloodJunkPeriod{50};
constexpr std::size_t kFloodTrickleSize = 11;
constexpr timing::Milliseconds kFloodTricklePeriod{1};
// A host that does not read lets the flood fill the bridge's buffer, and a
// full buffer takes no more: older bytes wait, newer ones are lost.
constexpr std::size_t kFloodBacklog = 4096;

// FloodJunk, and any kind that is not a flood, fall to the default branch and use the junk period.
timing::Milliseconds FloodPeriod(FaultKind kind) {
  switch (kind) {
  case FaultKind::FloodLines: return kFloodLinePeriod;
  case FaultKind::FloodTrickle: return kFloodTricklePeriod;
  default: return kFloodJunkPeriod;
  }
}

// Null for an unknown code, so Describe prints the code in hex instead.
const char *CommandName(std::uint8_t command) {
  switch (command) {
  case kCmdIdent: return "IDENT";
  case kCmdWrq: return "WRQ";
  case kCmdRrq: return "RRQ";
  case kCmdData: return "DATA";
  case kCmdAck: return "ACK";
  case kCmdText: return "TEXTCMD";
  default: return nullptr;
  }
}

const char *FaultName(FaultKind kind) {
  switch (kind) {
  case FaultKind::Error: return "error";
  case FaultKind::Silence: return "silence";
  case FaultKind::BadCrc: return "badcrc";
  case FaultKind::Duplicate: return "duplicate";
  case FaultKind::FloodLines: return "flood-line";
  case FaultKind::FloodJunk: return "flood-junk";
  case FaultKind::FloodTrickle: return "flood-trickle";
  }
  return "?";
}

// Used by Perform to refuse a WRQ or RRQ whose name is not NUL-terminated.
bool HasNul(const std::vector<std::uint8_t> &data) { return std::find(data.begin(), data.end(), 0) != data.end(); }

// A rule whose times has reached 0 is used up; times -1 never reaches 0 because TakeFault
// decrements only positive counts. A rule with a block set never matches a record that has no
// block.
bool Matches(const FaultRule &rule, const RequestRecord &record) {
  if (rule.times == 0)
    return false;
  if (rule.command != kAnyCommand && rule.command != record.command)
    return false;
  if (!rule.target.empty() && rule.target != record.target)
    return false;
  return !rule.block || rule.block == record.block;
}

} // namespace

// Example: DATA with block 3 and 32748 file bytes gives "DATA 3 32748". The byte count is added
// only for DATA, and only when the block could be read.
std::string Describe(const RequestRecord &record) {
  std::string text;
  if (const char *name = CommandName(record.command)) {
    text = name;
  } else {
    char code[16];
    // An unknown code 0x12 gives "CMD 0x12".
    std::snprintf(code, sizeof code, "CMD 0x%02X", record.command);
    text = code;
  }
  if (!record.target.empty())
    text += " " + record.target;
  if (record.block)
    text += " " + std::to_string(*record.block);
  if (record.command == kCmdData && record.block)
    text += " " + std::to_string(record.fileBytes);
  if (record.fault)
    text += std::string(" [") + FaultName(*record.fault) + "]";
  if (record.ignored)
    text += " [ignored]";
  return text;
}

// files_ is built from config_ after the move, which works only because config_ is declared before
// files_.
Collector::Collector(CollectorConfig config) : config_(std::move(config)), files_(config_.maxFileSize) {}

void Collector::Receive(std::span<const std::uint8_t> bytes) {
  const timing::TimePoint now = timing::Now();
  // Flood bytes due before this input are queued first, so they come ahead of the answers to it.
  Advance(now);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::span<const std::uint8_t> rest = bytes.subspan(at);
    if (inConsole_) {
      const Console::FeedResult result = console_.Feed(rest, config_.console, output_, consoleLines_);
      at += result.used;
      // Bytes after "Test" in the same chunk fall to the request reader on the next pass.
      inConsole_ = !result.left;
      continue;
    }
    // Any request completed by this input is served before the rest is fed, so after a REST the
    // remaining bytes go to the console.
    at += reader_.Feed(rest, now);
    if (std::optional<Request> request = reader_.TakeRequest())
      Serve(*request, now);
  }
}

void Collector::Advance(timing::TimePoint now) {
  if (!flood_ || now < flood_->next)
    return;
  const timing::Milliseconds period = FloodPeriod(flood_->kind);
  // Example: period 50 ms, next at 100 ms and now at 220 ms gives 120/50 + 1 = 3 sends due, and
  // next moves to 250 ms.
  const std::int64_t due = (now - flood_->next) / period + 1;
  // Only what fits the backlog is queued; a long pause never piles up more.
  for (std::int64_t sent = 0; sent < due && output_.Size() < kFloodBacklog; ++sent) {
    if (flood_->kind == FaultKind::FloodLines) {
      output_.Append(std::span(reinterpret_cast<const std::uint8_t *>(kFloodLine.data()), kFloodLine.size()));
      continue;
    }
    if (flood_->kind == FaultKind::FloodTrickle) {
      // textAt carries over between bursts, so each 11-byte burst continues the line where the
      // last one stopped and wraps at its end.
      for (std::size_t i = 0; i < kFloodTrickleSize; ++i, flood_->textAt = (flood_->textAt + 1) % kFloodLine.size())
        output_.Append(static_cast<std::uint8_t>(kFloodLine[flood_->textAt]));
      continue;
    }
    for (std::size_t i = 0; i < kFloodJunkSize; ++i) {
      // Each flood starts with junkSeed 1, so it always sends the same junk sequence; each byte is
      // bits 16 to 23 of the new seed.
      flood_->junkSeed = flood_->junkSeed * 1103515245u + 12345u;
      output_.Append(static_cast<std::uint8_t>(flood_->junkSeed >> 16));
    }
  }
  flood_->next += due * period;
}

std::optional<timing::TimePoint> Collector::NextOutputAt() const {
  if (!flood_)
    return std::nullopt;
  return flood_->next;
}

void Collector::StartFlood(FaultKind kind, timing::TimePoint now) {
  // The first flood output comes one period after the request, not at once.
  flood_ = Flood{kind, now + FloodPeriod(kind)};
}

std::vector<std::uint8_t> Collector::FileBytes(std::string_view name) const {
  const DeviceFile *file = files_.File(name);
  return file ? file->bytes : std::vector<std::uint8_t>{};
}

void Collector::Serve(const Request &request, timing::TimePoint now) {
  RequestRecord record = Record(request);
  // While flooding, nothing is performed and no rule is consulted, so fault counts are not spent.
  if (flood_) {
    record.ignored = true;
    requests_.push_back(record);
    return;
  }
  // Every fault kind uses up a hit, Silence included.
  const FaultRule *fault = TakeFault(record);
  if (fault)
    record.fault = fault->kind;
  requests_.push_back(record);

  if (!fault) {
    Send(request.command, Perform(request, record), false);
  } else {
    switch (fault->kind) {
    case FaultKind::Silence: break;
    case FaultKind::Error: Send(request.command, ErrorAnswer(fault->errorText), false); break;
    // lastAnswer_ is not replaced, so repeated Duplicates resend the same bytes; before any answer
    // it is empty and nothing goes out.
    case FaultKind::Duplicate: output_.Append(lastAnswer_); break;
    // The request is still carried out, so file state changes even though the host sees a bad CRC.
    case FaultKind::BadCrc: Send(request.command, Perform(request, record), true); break;
    case FaultKind::FloodLines:
    case FaultKind::FloodJunk:
    case FaultKind::FloodTrickle:
      Send(request.command, Perform(request, record), false);
      StartFlood(fault->kind, now);
      break;
    }
  }
  // REST's enterConsole_ is set only inside Perform, so a REST hit by Error, Silence or Duplicate
  // never enters the console.
  if (enterConsole_) {
    enterConsole_ = false;
    inConsole_ = true;
    console_.Start(config_.console, output_);
  }
}

// WRQ and RRQ names end at the first NUL, or take all the data if there is none. DATA or ACK
// shorter than 4 bytes leave block unset, and Perform then answers "Malformed request".
RequestRecord Collector::Record(const Request &request) const {
  RequestRecord record;
  record.command = request.command;
  const std::vector<std::uint8_t> &data = request.data;
  switch (request.command) {
  case kCmdWrq:
  case kCmdRrq: {
    const auto nul = std::find(data.begin(), data.end(), 0);
    record.target.assign(data.begin(), nul);
    break;
  }
  case kCmdText: record.target.assign(data.begin(), data.end()); break;
  case kCmdData:
  case kCmdAck:
    if (data.size() >= kBlockNumberSize) {
      record.block = LoadLe32(data);
      record.fileBytes = data.size() - kBlockNumberSize;
    }
    break;
  default: break;
  }
  return record;
}

// The first rule that hits the request, with one of its hits used up.
const FaultRule *Collector::TakeFault(const RequestRecord &record) {
  // Rules are tried in configuration order, and the first match wins.
  for (FaultRule &rule : config_.faults) {
    if (!Matches(rule, record))
      continue;
    if (rule.times > 0)
      --rule.times;
    return &rule;
  }
  return nullptr;
}

Answer Collector::Perform(const Request &request, const RequestRecord &record) {
  const std::vector<std::uint8_t> &data = request.data;
  switch (request.command) {
  case kCmdIdent: return Answer{kAnsData, DevInfoBlock(config_.identity)};
  case kCmdText: return TextCommand(record.target);
  case kCmdWrq:
  case kCmdRrq:
    // The name was already parsed by Record, but a name without its NUL is refused here.
    if (!HasNul(data))
      return ErrorAnswer("Malformed request");
    return request.command == kCmdWrq ? files_.WriteRequest(record.target)
                                      : files_.ReadRequest(record.target, config_.readBack);
  case kCmdData:
  case kCmdAck:
    if (!record.block)
      return ErrorAnswer("Malformed request");
    return request.command == kCmdData
               ? files_.Data(*record.block, std::span(data).subspan(kBlockNumberSize))
               : files_.Ack(*record.block);
  default: return ErrorAnswer("Unknown command");
  }
}

Answer Collector::TextCommand(const std::string &text) {
  if (text == "GINF")
    return Answer{kAnsData, GinfBlock(config_.identity)};
  if (text == "REST") {
    enterConsole_ = true;
    // REST is answered with ACK and a zero block number.
    return Answer{kAnsAck, std::vector<std::uint8_t>(kBlockNumberSize, 0)};
  }
  return ErrorAnswer("Unknown command");
}

void Collector::Send(std::uint8_t command, const Answer &answer, bool corruptCrc) {
  // The packet is framed separately so that lastAnswer_ keeps exactly the bytes queued, a
  // corrupted CRC included, for a later Duplicate.
  ByteQueue packet;
  AppendAnswer(packet, command, answer.code, answer.data, corruptCrc);
  lastAnswer_ = packet.TakeAll();
  output_.Append(lastAnswer_);
}

} // namespace kvl::sim
