// The driver backend "sim": the FTDI bridge with the simulated collector behind
// it, in-process. Writes go to the collector at once; reads take its answer
// bytes, and a read that finds fewer bytes than it asked for waits its read
// time-out through the time seam and returns what there is, as the bridge does.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/driver_backend.h"
#include "sim/collector.h"

namespace kvl::sim {

inline constexpr char kSimDescription[] = "KVL-5140 Vibration Analyzer";

// What the bridge in front of the collector reports.
struct BridgeOptions {
  std::vector<std::string> devices{kSimDescription}; // what ListDevices reports; the first opens
  bool cts = false;
  FT_DEVICE deviceType = FT_DEVICE_232H;
  std::string serialNumber = "KV000001";
  // Line-rate model: with a rate, every byte written or read costs 10 bit
  // times at it (8 data bits, start and stop bit), slept through the time
  // seam. 0: bytes cross at once.
  std::uint32_t lineRateBaud = 0;
};

// What the host set on the bridge, for tests to look at.
struct BridgeSettings {
  ULONG baudRate = 0;
  USHORT flowControl = FT_FLOW_NONE;
  UCHAR latencyMs = 0;
  ULONG readTimeoutMs = 0; // 0: never set; a short read then returns at once
  ULONG writeTimeoutMs = 0;
  bool open = false;
  int opens = 0;
};

// The collector and the bridge's state under one mutex: the worker and the
// GUI thread use the backend one at a time, and a test may look in between.
struct SimState {
  explicit SimState(CollectorConfig config = {}, BridgeOptions bridgeOptions = {})
      : collector(std::move(config)), options(std::move(bridgeOptions)) {}

  std::mutex mutex;
  Collector collector;
  BridgeOptions options;
  BridgeSettings settings;
  // Bit times of the line-rate model not yet slept (less than a millisecond's worth).
  std::uint64_t owedBitMs = 0;
};

std::unique_ptr<driver::Backend> MakeSimBackend(std::shared_ptr<SimState> state);

// Installs a sim backend for the process and returns its state.
std::shared_ptr<SimState> InstallSimBackend(CollectorConfig config = {}, BridgeOptions options = {});

// Makes "sim" known to KVL5140_DRIVER. The part after "sim:" is a list of
// settings (settings.h), e.g. "sim:stepping=4,collector=1.9".
void RegisterSimBackend();

} // namespace kvl::sim
