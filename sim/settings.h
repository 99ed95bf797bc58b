// Settings of the simulated collector as text, shared by "KVL5140_DRIVER=sim:..."
// and the options of the pty program:
//   model=TEXT  serial=N  collector=MAJOR.MINOR  firmware=MAJOR.MINOR.THIRD
//   stepping=N  rev=X.Y  console=normal|noprompt|silent
//   error-text=TEXT                     text of the error faults that follow
//   fault=KIND:COMMAND[:TARGET[:TIMES]] KIND error|silence|badcrc|duplicate|flood-line|flood-junk|flood-trickle;
//                                       COMMAND ident|ginf|rest|wrq|rrq|data|ack|any;
//                                       TARGET a file name (wrq, rrq) or block (data, ack), * for any
//   readback-file=NAME  readback-flip=OFFSET  readback-length=+N|-N
//   max-file-size=BYTES
//   devices=N  cts=0|1  device-type=N  line-rate=BAUD   (the in-process bridge only)
#pragma once

#include <string>
#include <string_view>

#include "sim/collector_config.h"
#include "sim/sim_backend.h"

namespace kvl::sim {

struct SimSettings {
  CollectorConfig collector;
  BridgeOptions bridge;
  std::string errorText = "Device error";
};

// Applies one setting; false with a reason in error when the key is unknown
// or the value does not fit it.
bool ApplySetting(SimSettings &settings, std::string_view key, std::string_view value, std::string &error);
// Applies "key=value,key=value,..."; an empty list changes nothing.
bool ApplySettingsList(SimSettings &settings, std::string_view list, std::string &error);

} // namespace kvl::sim
