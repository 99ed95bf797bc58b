// A collector played on the scripted driver backend: it answers IDENT, GINF
// and REST with the blocks a test chooses, then talks a console with the
// chosen answer lines. Reads that find nothing queued cost the read time-out
// on the virtual clock, as they would on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/time_seam.h"
#include "tests/support/scripted_backend.h"

namespace kvl::test {

struct ScriptedCollector {
  std::string model = "KVL-5140";
  std::int32_t serial = 51400123;
  std::int32_t collectorMajor = 2;
  std::int32_t collectorMinor = 3;
  std::int32_t firmware[3] = {2, 1, 7};
  bool answerIdent = true;
  bool answerGinf = true;
  // Console lines after REST (CR LF is added), then the prompt.
  std::vector<std::string> banner = {"\x1b[1;32mKVL-5140 console\x1b[0m", ""};
  // The answer to each query; empty: the query gets its echo and nothing more.
  std::string steppingAnswer = "stepping\t: 5";
  std::string revisionAnswer = "Revision\t: Rev. 1.5";
  // The console lines the host wrote, as written.
  std::vector<std::string> consoleWrites;

  // Plays the collector on backend; reads of an empty queue advance clock by
  // the read time-out.
  void Attach(ScriptedBackend &backend, timing::VirtualClock &clock);
};

// The 8690-byte identification block and the 68-byte GINF block.
std::vector<std::uint8_t> DevInfoBlock(const ScriptedCollector &collector);
std::vector<std::uint8_t> GinfBlock(const ScriptedCollector &collector);

// The bytes of text, as a console sends them.
std::vector<std::uint8_t> Bytes(const std::string &text);

} // namespace kvl::test
