// The simulated KVL-5140 collector: a peer that is fed the host's bytes and
// queues its answer bytes, as the device behind the USB bridge would. It serves
// framed requests (identification, GINF, REST, the lock-step file transfers)
// until REST hands the channel to its text console, and "Test" hands it back.
// It keeps every file written to it and a log of the requests it received, and
// makes the faults its configuration asks for. Not thread-safe: the line in
// front of it (sim_backend.h, the pty program) serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time_seam.h"
#include "sim/byte_queue.h"
#include "sim/collector_config.h"
#include "sim/console.h"
#include "sim/file_server.h"
#include "sim/wire.h"

namespace kvl::sim {

// Request codes, as on the wire.
inline constexpr std::uint8_t kCmdIdent = 0x1E;
inline constexpr std::uint8_t kCmdWrq = 0x32;
inline constexpr std::uint8_t kCmdRrq = 0x33;
inline constexpr std::uint8_t kCmdData = 0x34;
inline constexpr std::uint8_t kCmdAck = 0x35;
inline constexpr std::uint8_t kCmdText = 0xFF;

// One request as the collector received it.
struct RequestRecord {
  std::uint8_t command = 0;
  std::string target;                 // WRQ/RRQ: the file name; TEXTCMD: the text command
  std::optional<std::uint32_t> block; // DATA/ACK: the block number
  std::size_t fileBytes = 0;          // DATA: the bytes behind the block number
  std::optional<FaultKind> fault;     // the fault that hit it, if any
  bool ignored = false;               // came while the collector flooded: not served
};

// "IDENT", "TEXTCMD GINF", "WRQ swap", "DATA 3 32748", "ACK 2", "CMD 0x12" and,
// with a fault, " [error]" and the like behind; " [ignored]" during a flood.
std::string Describe(const RequestRecord &record);

class Collector {
public:
  explicit Collector(CollectorConfig config = {});

  // Bytes from the host, in the order they came.
  void Receive(std::span<const std::uint8_t> bytes);
  // Queues what the collector says on its own up to now (a flood); the line
  // calls it before it looks at the output.
  void Advance(timing::TimePoint now);
  // When the collector next says something on its own; none when it never will.
  std::optional<timing::TimePoint> NextOutputAt() const;
  bool Flooding() const { return flood_.has_value(); }
  // The collector's bytes to the host; the line takes them from the front.
  ByteQueue &Output() { return output_; }

  bool InConsole() const { return inConsole_; }
  const std::vector<RequestRecord> &Requests() const { return requests_; }
  const std::vector<std::string> &ConsoleLines() const { return consoleLines_; }
  const FileServer &Files() const { return files_; }
  // The stored bytes of a file, empty when it was never written.
  std::vector<std::uint8_t> FileBytes(std::string_view name) const;
  // Presets a file, as if written and closed earlier.
  void SetFile(const std::string &name, std::vector<std::uint8_t> bytes) { files_.SetFile(name, std::move(bytes)); }
  const RequestReader &Reader() const { return reader_; }

  CollectorConfig &Config() { return config_; }
  void AddFault(FaultRule rule) { config_.faults.push_back(std::move(rule)); }

private:
  void Serve(const Request &request, timing::TimePoint now);
  RequestRecord Record(const Request &request) const;
  const FaultRule *TakeFault(const RequestRecord &record);
  Answer Perform(const Request &request, const RequestRecord &record);
  Answer TextCommand(const std::string &text);
  void Send(std::uint8_t command, const Answer &answer, bool corruptCrc);
  void StartFlood(FaultKind kind, timing::TimePoint now);

  // A flood under way: what it sends and when it next does.
  struct Flood {
    FaultKind kind;
    timing::TimePoint next;
    std::uint32_t junkSeed = 1;
    std::size_t textAt = 0; // the trickle's place in its text
  };

  CollectorConfig config_;
  RequestReader reader_;
  FileServer files_;
  Console console_;
  ByteQueue output_;
  bool inConsole_ = false;
  bool enterConsole_ = false; // set by REST, taken once its answer is queued
  std::vector<std::uint8_t> lastAnswer_;
  std::vector<RequestRecord> requests_;
  std::vector<std::string> consoleLines_;
  std::optional<Flood> flood_;
};

} // namespace kvl::sim
