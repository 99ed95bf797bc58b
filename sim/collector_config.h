// What the simulated collector says about itself, how its console answers,
// and the faults it can be told to make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvl::sim {

// The identification of the IDENT block (versions as bytes) and of the GINF
// block (the same versions as 32-bit numbers, the firmware's third number too).
struct Identity {
  std::string model = "KVL-5140"; // at most 40 characters are sent
  std::int32_t serial = 51400123;
  std::uint8_t collectorMajor = 2;
  std::uint8_t collectorMinor = 3;
  std::uint8_t firmwareMajor = 2;
  std::uint8_t firmwareMinor = 1;
  std::int32_t firmwareThird = 7;
};

enum class ConsoleBehaviour {
  Normal,   // banner, prompt, echo and answers
  NoPrompt, // as Normal, but the prompt never comes
  Silent,   // says nothing at all
};

struct ConsoleConfig {
  // Sent after REST, each line closed by CR LF, then the prompt.
  std::vector<std::string> banner = {
      "",
      "\x1b[1;32mKVL-5140 console\x1b[0m",
      "\x1b[0;33mfirmware update service\x1b[0m",
      "",
  };
  std::int32_t stepping = 5;  // "stepping\t: N"
  std::int32_t revMajor = 1;  // "Rev. X.Y"
  std::int32_t revMinor = 5;
  ConsoleBehaviour behaviour = ConsoleBehaviour::Normal;
};

enum class FaultKind {
  Error,     // answers ERROR with the rule's text; the request is not carried out
  Silence,   // no answer; the request is not carried out
  BadCrc,    // the request is carried out; its answer goes out with a wrong CRC
  Duplicate, // the request is not carried out; the previous answer goes out again
             // (to DATA n: the acknowledgement of the block before; to ACK n in a
             // read: DATA n once more)
  // A collector that never falls quiet: the request is carried out and
  // answered; from then on the collector talks without end and its packet
  // server serves nothing more (each request is only logged). Its console,
  // once entered, still echoes and answers, but "Test" hands the channel
  // back to a packet server that no longer listens.
  FloodLines, // a line of text twice a second
  FloodJunk,  // 16 bytes of junk every 50 ms
  FloodTrickle, // the line's text without a pause, 11 bytes a millisecond (a console at 115200 baud)
};

// Which requests a fault hits. Command codes as on the wire; kAnyCommand hits
// every request. For WRQ and RRQ `target` is the file name, for TEXTCMD the
// text command ("GINF", "REST"); empty hits any. For DATA and ACK `block`
// names the block; unset hits any.
inline constexpr std::uint8_t kAnyCommand = 0;

struct FaultRule {
  FaultKind kind = FaultKind::Error;
  std::uint8_t command = kAnyCommand;
  std::string target;
  std::optional<std::uint32_t> block;
  std::string errorText = "Device error";
  int times = -1; // matching requests it hits; -1: all of them
};

// How a read-back differs from what was written (for one file).
struct ReadBackShape {
  std::string file = "swap";
  std::optional<std::size_t> flipByteAt; // file offset whose byte goes out inverted
  std::ptrdiff_t lengthChange = 0;       // < 0: that many bytes cut off the end; > 0: that many 0xA5 appended
};

struct CollectorConfig {
  Identity identity;
  ConsoleConfig console;
  std::vector<FaultRule> faults;
  std::optional<ReadBackShape> readBack;
  // Largest file the collector stores; a DATA block beyond it is refused.
  std::size_t maxFileSize = 16 * 1024 * 1024;
};

} // namespace kvl::sim
