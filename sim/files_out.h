// Writes what the collector holds into a directory, for a test in another
// process: every stored file under its device name, "requests.log" with one
// line per request received (Describe) and "console.log" with one line per
// console line received.
#pragma once

#include <string>

#include "sim/collector.h"

namespace kvl::sim {

inline constexpr char kRequestLogName[] = "requests.log";
inline constexpr char kConsoleLogName[] = "console.log";

// Creates the directory when missing. False with a reason in error on failure.
bool WriteFilesOut(const Collector &collector, const std::string &directory, std::string &error);

} // namespace kvl::sim
