/*
 * Turns textual settings into a SimSettings. Each key maps to a setter lambda in a static table.
 * ApplySetting looks the key up and runs its setter; ApplySettingsList splits a comma list and
 * applies the items in order. Because order matters, error-text affects only fault entries that
 * come after it. A failing item stops the list and leaves the earlier items applied.
 */
#include "sim/settings.h"

#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <vector>

namespace kvl::sim {
namespace {

// Whole-text decimal parse with an optional leading '+': "+5" and "5" give 5, while "5x", "", "+"
// and, for unsigned T, "-1" fail. On failure out is left untouched.
template <typename T> bool ParseNumber(std::string_view text, T &out) {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars may stop early without an error, so the end pointer is compared too; a lone "+" is
  // empty by this point and is rejected.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return false;
  out = value;
  return true;
}

// Always returns at least one part: "" gives one empty part, "a,,b" gives three with an empty
// middle, and a trailing separator gives an empty last part.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    // With at equal to npos, substr takes the rest of the text as the last part.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos)
      return parts;
    text.remove_prefix(at + 1);
  }
}

// "2.3" into two numbers, "2.1.7" into three, each within 0..max.
template <std::size_t N> bool ParseVersion(std::string_view text, std::array<std::int32_t, N> &out, std::int32_t max) {
  // A wrong part count fails before any number is read, so "2.3" is refused where three parts are
  // wanted, and "2.-1" fails the range test.
  const std::vector<std::string_view> parts = Split(text, '.');
  if (parts.size() != N)
    return false;
  for (std::size_t i = 0; i < N; ++i)
    if (!ParseNumber(parts[i], out[i]) || out[i] < 0 || out[i] > max)
      return false;
  return true;
}

// Maps a command word to its code plus a target. Only ginf and rest share the text command, and
// they are told apart by the target text; every other entry has an empty target.
bool ParseCommand(std::string_view name, FaultRule &rule) {
  static const std::map<std::string_view, std::pair<std::uint8_t, std::string_view>> commands = {
      {"any", {kAnyCommand, ""}}, {"ident", {kCmdIdent, ""}}, {"ginf", {kCmdText, "GINF"}},
      {"rest", {kCmdText, "REST"}}, {"wrq", {kCmdWrq, ""}},   {"rrq", {kCmdRrq, ""}},
      {"data", {kCmdData, ""}},     {"ack", {kCmdAck, ""}},
  };
  const auto it = commands.find(name);
  if (it == commands.end())
    return false;
  rule.command = it->second.first;
  rule.target = it->second.second;
  return true;
}

// Parses KIND:COMMAND[:TARGET[:TIMES]]. For example, "error:data:3:2" gives an Error rule on data
// block 3, applied twice. "badcrc:wrq:*" matches any file name.
bool ParseFault(std::string_view text, const std::string &errorText, FaultRule &rule) {
  static const std::map<std::string_view, FaultKind> kinds = {
      {"error", FaultKind::Error}, {"silence", FaultKind::Silence},
      {"badcrc", FaultKind::BadCrc}, {"duplicate", FaultKind::Duplicate},
      {"flood-line", FaultKind::FloodLines}, {"flood-junk", FaultKind::FloodJunk},
      {"flood-trickle", FaultKind::FloodTrickle}};
  const std::vector<std::string_view> parts = Split(text, ':');
  if (parts.size() < 2 || parts.size() > 4)
    return false;
  const auto kind = kinds.find(parts[0]);
  if (kind == kinds.end() || !ParseCommand(parts[1], rule))
    return false;
  rule.kind = kind->second;
  // The error text is captured as it stands now, so a later error-text setting does not change
  // this rule.
  rule.errorText = errorText;
  if (parts.size() >= 3 && parts[2] != "*") {
    // A numeric block is taken only for data and ack, and a file name only for wrq and rrq. Any
    // other command with a target other than "*" is refused, e.g. "silence:ident:x".
    if (rule.command == kCmdData || rule.command == kCmdAck) {
      std::uint32_t block = 0;
      if (!ParseNumber(parts[2], block))
        return false;
      rule.block = block;
    } else if (rule.command == kCmdWrq || rule.command == kCmdRrq) {
      rule.target = std::string(parts[2]);
    } else {
      return false;
    }
  }
  // When TIMES is present it must parse and be at least 1. When it is absent, rule.times keeps the
  // value FaultRule starts with.
  return parts.size() < 4 || (ParseNumber(parts[3], rule.times) && rule.times > 0);
}

using Setter = std::function<bool(SimSettings &, std::string_view)>;

// The function-local static is built once, on the first call, and the language makes that first
// build thread-safe.
const std::map<std::string_view, Setter> &Setters() {
  static const std::map<std::string_view, Setter> setters = {
      {"model", [](SimSettings &s, std::string_view v) { s.collector.identity.model = std::string(v); return true; }},
      {"serial", [](SimSettings &s, std::string_view v) { return ParseNumber(v, s.collector.identity.serial); }},
      {"collector",
       [](SimSettings &s, std::string_view v) {
         std::array<std::int32_t, 2> n{};
         // Each part is limited to 0..255, so the casts to uint8_t lose nothing; "1.256" is
         // refused.
         if (!ParseVersion(v, n, std::numeric_limits<std::uint8_t>::max()))
           return false;
         s.collector.identity.collectorMajor = static_cast<std::uint8_t>(n[0]);
         s.collector.identity.collectorMinor = static_cast<std::uint8_t>(n[1]);
         return true;
       }},
      {"firmware",
       [](SimSettings &s, std::string_view v) {
         std::array<std::int32_t, 3> n{};
         if (!ParseVersion(v, n, std::numeric_limits<std::uint8_t>::max()))
           return false;
         s.collector.identity.firmwareMajor = static_cast<std::uint8_t>(n[0]);
         s.collector.identity.firmwareMinor = static_cast<std::uint8_t>(n[1]);
         s.collector.identity.firmwareThird = n[2];
         return true;
       }},
      {"stepping", [](SimSettings &s, std::string_view v) { return ParseNumber(v, s.collector.console.stepping); }},
      {"rev",
       [](SimSettings &s, std::string_view v) {
         std::array<std::int32_t, 2> n{};
         // The rev parts may go up to the int32 maximum, since they are stored as int32 unchanged.
         if (!ParseVersion(v, n, std::numeric_limits<std::int32_t>::max()))
           return false;
         s.collector.console.revMajor = n[0];
         s.collector.console.revMinor = n[1];
         return true;
       }},
      {"console",
       [](SimSettings &s, std::string_view v) {
         static const std::map<std::string_view, ConsoleBehaviour> modes = {
             {"normal", ConsoleBehaviour::Normal}, {"noprompt", ConsoleBehaviour::NoPrompt},
             {"silent", ConsoleBehaviour::Silent}};
         const auto it = modes.find(v);
         if (it == modes.end())
           return false;
         s.collector.console.behaviour = it->second;
         return true;
       }},
      {"error-text", [](SimSettings &s, std::string_view v) { s.errorText = std::string(v); return true; }},
      {"fault",
       [](SimSettings &s, std::string_view v) {
         // The rule is parsed with the error text in force at this point in the list.
         FaultRule rule;
         if (!ParseFault(v, s.errorText, rule))
           return false;
         s.collector.faults.push_back(std::move(rule));
         return true;
       }},
      {"readback-file",
       [](SimSettings &s, std::string_view v) {
         // Each readback key creates the readback section on first use, so the readback keys may
         // come in any order and add to one another.
         if (!s.collector.readBack)
           s.collector.readBack.emplace();
         s.collector.readBack->file = std::string(v);
         return true;
       }},
      {"readback-flip",
       [](SimSettings &s, std::string_view v) {
         std::size_t at = 0;
         if (!ParseNumber(v, at))
           return false;
         if (!s.collector.readBack)
           s.collector.readBack.emplace();
         s.collector.readBack->flipByteAt = at;
         return true;
       }},
      {"readback-length",
       [](SimSettings &s, std::string_view v) {
         std::ptrdiff_t change = 0;
         if (!ParseNumber(v, change))
           return false;
         if (!s.collector.readBack)
           s.collector.readBack.emplace();
         s.collector.readBack->lengthChange = change;
         return true;
       }},
      {"max-file-size", [](SimSettings &s, std::string_view v) { return ParseNumber(v, s.collector.maxFileSize); }},
      {"devices",
       [](SimSettings &s, std::string_view v) {
         std::size_t n = 0;
         // More than a handful of bridges is no case the host tells apart.
         constexpr std::size_t kMaxDevices = 8;
         // 0 is allowed and leaves the device list empty, which makes ListDevices answer
         // FT_DEVICE_NOT_FOUND; 9 or more is refused.
         if (!ParseNumber(v, n) || n > kMaxDevices)
           return false;
         // Every simulated device gets the same description, so OpenByDescription with that text
         // matches the first of them.
         s.bridge.devices.assign(n, kSimDescription);
         return true;
       }},
      {"cts",
       [](SimSettings &s, std::string_view v) {
         // Only the exact texts "0" and "1" are accepted; "true" and "01" are refused.
         if (v != "0" && v != "1")
           return false;
         s.bridge.cts = v == "1";
         return true;
       }},
      {"device-type", [](SimSettings &s, std::string_view v) { return ParseNumber(v, s.bridge.deviceType); }},
      {"line-rate", [](SimSettings &s, std::string_view v) { return ParseNumber(v, s.bridge.lineRateBaud); }},
  };
  return setters;
}

} // namespace

// The error text tells apart an unknown key from a known key with a bad value, and quotes
// whichever one failed.
bool ApplySetting(SimSettings &settings, std::string_view key, std::string_view value, std::string &error) {
  const auto it = Setters().find(key);
  if (it == Setters().end()) {
    error = "unknown setting: " + std::string(key);
    return false;
  }
  if (!it->second(settings, value)) {
    error = "bad value for " + std::string(key) + ": " + std::string(value);
    return false;
  }
  return true;
}

// Each item is split at its first '=', so "model=a=b" sets the model to "a=b". A value cannot
// contain ',', and an empty item such as the one in "a=1,,b=2" fails as a setting without a value.
bool ApplySettingsList(SimSettings &settings, std::string_view list, std::string &error) {
  if (list.empty())
    return true;
  for (const std::string_view item : Split(list, ',')) {
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      error = "setting without a value: " + std::string(item);
      return false;
    }
    if (!ApplySetting(settings, item.substr(0, eq), item.substr(eq + 1), error))
      return false;
  }
  return true;
}

} // namespace kvl::sim
