/*
 * Implements the driver backend as an in-process bridge in front of a simulated Collector. Every
 * call takes the SimState mutex and checks the handle. Depending on the call, it then records the
 * host's setting in BridgeSettings or acts on the collector. Write hands bytes straight to the
 * collector. Read brings the collector up to the current time and, when short, waits out the read
 * time-out without the lock. Both then sleep the modelled line time after releasing the lock.
 */
#include "sim/sim_backend.h"

#include <algorithm>

#include "platform/time_seam.h"
#include "sim/settings.h"

namespace kvl::sim {
namespace {

// 8 data bits with a start and a stop bit.
constexpr std::uint64_t kBitsPerByte = 10;
constexpr std::uint64_t kMsPerSecond = 1000;

// Holds only a shared pointer to the state, so tests and the backend see the same collector and
// settings.
class SimBackend : public driver::Backend {
public:
  explicit SimBackend(std::shared_ptr<SimState> state) : state_(std::move(state)) {}

  // The list is copied even when it is empty, and an empty list is reported as no device found.
  FT_STATUS ListDevices(std::vector<std::string> &descriptions) override {
    std::lock_guard lock(state_->mutex);
    descriptions = state_->options.devices;
    return descriptions.empty() ? FT_DEVICE_NOT_FOUND : FT_OK;
  }

  FT_STATUS OpenByDescription(const char *description, FT_HANDLE *handle) override {
    std::lock_guard lock(state_->mutex);
    const std::vector<std::string> &devices = state_->options.devices;
    // The description must match a listed one exactly.
    if (std::find(devices.begin(), devices.end(), description) == devices.end())
      return FT_DEVICE_NOT_FOUND;
    // Only one open at a time: a second open fails until Close clears the flag.
    if (state_->settings.open)
      return FT_DEVICE_NOT_OPENED; // in use
    state_->settings.open = true;
    // Counts successful opens, for tests to inspect.
    ++state_->settings.opens;
    *handle = Handle();
    return FT_OK;
  }

  FT_STATUS Close(FT_HANDLE handle) override {
    // After this, every call with the old handle fails with FT_INVALID_HANDLE until the next open.
    return Locked(handle, [&] { state_->settings.open = false; });
  }

  FT_STATUS ResetDevice(FT_HANDLE handle) override {
    // Checks the handle and nothing else; queued answer bytes stay queued.
    return Locked(handle, [] {});
  }

  FT_STATUS SetLatencyTimer(FT_HANDLE handle, UCHAR milliseconds) override {
    return Locked(handle, [&] { state_->settings.latencyMs = milliseconds; });
  }

  FT_STATUS SetUSBParameters(FT_HANDLE handle, ULONG, ULONG) override { return Locked(handle, [] {}); }

  FT_STATUS SetTimeouts(FT_HANDLE handle, ULONG readMs, ULONG writeMs) override {
    return Locked(handle, [&] {
      state_->settings.readTimeoutMs = readMs;
      state_->settings.writeTimeoutMs = writeMs;
    });
  }

  FT_STATUS SetDataCharacteristics(FT_HANDLE handle, UCHAR, UCHAR, UCHAR) override {
    return Locked(handle, [] {});
  }

  FT_STATUS GetModemStatus(FT_HANDLE handle, ULONG *modemStatus) override {
    return Locked(handle, [&] { *modemStatus = state_->options.cts ? FT_MODEM_STATUS_CTS : 0; });
  }

  FT_STATUS GetDeviceInfo(FT_HANDLE handle, FT_DEVICE *type, DWORD *id, std::string &serialNumber,
                          std::string &description) override {
    return Locked(handle, [&] {
      *type = state_->options.deviceType;
      *id = 0;
      serialNumber = state_->options.serialNumber;
      // Names the first listed device, or gives an empty string when there is none.
      description = state_->options.devices.empty() ? std::string() : state_->options.devices.front();
    });
  }

  FT_STATUS SetFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR, UCHAR) override {
    return Locked(handle, [&] { state_->settings.flowControl = flowControl; });
  }

  FT_STATUS SetBaudRate(FT_HANDLE handle, ULONG baudRate) override {
    std::lock_guard lock(state_->mutex);
    if (!IsOpen(handle))
      return FT_INVALID_HANDLE;
    // A zero rate is refused and the previous rate is kept.
    if (baudRate == 0)
      return FT_INVALID_BAUD_RATE;
    state_->settings.baudRate = baudRate;
    return FT_OK;
  }

  FT_STATUS Purge(FT_HANDLE handle, ULONG mask) override {
    // Written bytes reach the collector at once, so only the receive side holds any.
    return Locked(handle, [&] {
      if (mask & FT_PURGE_RX) {
        // The collector is brought up to now first, so output due before the purge is discarded
        // along with the rest instead of showing up afterwards.
        state_->collector.Advance(timing::Now());
        state_->collector.Output().Clear();
      }
    });
  }

  FT_STATUS Read(FT_HANDLE handle, void *buffer, DWORD count, DWORD *bytesRead) override;
  FT_STATUS Write(FT_HANDLE handle, const void *buffer, DWORD count, DWORD *bytesWritten) override;

  FT_STATUS GetStatus(FT_HANDLE handle, DWORD *rxQueue, DWORD *txQueue, DWORD *eventStatus) override {
    return Locked(handle, [&] {
      state_->collector.Advance(timing::Now());
      *rxQueue = static_cast<DWORD>(state_->collector.Output().Size());
      *txQueue = 0;
      *eventStatus = 0;
    });
  }

private:
  // The handle is this backend's own address, so a handle from another instance, or a stale one
  // after Close, fails IsOpen.
  FT_HANDLE Handle() { return this; }
  bool IsOpen(FT_HANDLE handle) { return handle == Handle() && state_->settings.open; }

  // Runs the action under the mutex only when the handle is open, and reports FT_OK whatever the
  // action did.
  template <typename Action> FT_STATUS Locked(FT_HANDLE handle, Action action) {
    std::lock_guard lock(state_->mutex);
    if (!IsOpen(handle))
      return FT_INVALID_HANDLE;
    action();
    return FT_OK;
  }

  // Sleeps the line time of `bytes` at the modelled rate, carrying the rest
  // below a millisecond over to the next transfer. Called without the mutex.
  void LineTime(std::uint64_t bytes);

  std::shared_ptr<SimState> state_;
};

// Example: with count 10, 4 bytes queued and a read time-out of 500, the read sleeps 500 ms,
// brings the collector up to date again and returns up to 10 bytes.
FT_STATUS SimBackend::Read(FT_HANDLE handle, void *buffer, DWORD count, DWORD *bytesRead) {
  std::unique_lock lock(state_->mutex);
  if (!IsOpen(handle))
    return FT_INVALID_HANDLE;
  Collector &collector = state_->collector;
  ByteQueue &queue = collector.Output();
  collector.Advance(timing::Now());
  if (queue.Size() < count) {
    // The collector answers inside Write; only what it says on its own (a
    // flood) can come meanwhile, and the read takes what came by its time-out.
    const ULONG timeout = state_->settings.readTimeoutMs;
    // The lock is released for the sleep so that other threads can use the state meanwhile. That
    // is why the handle is checked again afterwards.
    lock.unlock();
    // With no time-out set, a short read returns at once with what is queued.
    if (timeout != 0)
      timing::Sleep(timeout);
    lock.lock();
    if (!IsOpen(handle))
      return FT_INVALID_HANDLE;
    collector.Advance(timing::Now());
  }
  // Take copies no more than count bytes, and reports how many it copied.
  const std::size_t n = queue.Take(std::span(static_cast<std::uint8_t *>(buffer), count));
  *bytesRead = static_cast<DWORD>(n);
  lock.unlock();
  // Line time is charged for the bytes actually read, not for the count asked for.
  LineTime(n);
  return FT_OK;
}

// The whole buffer is always accepted, and the collector may queue its answer inside Receive.
FT_STATUS SimBackend::Write(FT_HANDLE handle, const void *buffer, DWORD count, DWORD *bytesWritten) {
  {
    std::lock_guard lock(state_->mutex);
    if (!IsOpen(handle))
      return FT_INVALID_HANDLE;
    state_->collector.Receive(std::span(static_cast<const std::uint8_t *>(buffer), count));
    *bytesWritten = count;
  }
  LineTime(count);
  return FT_OK;
}

// Example at 9600 baud: 3 bytes add 30000 to the owed amount, which gives a 3 ms sleep with 1200
// carried over. The next single byte brings the amount to 11200, which gives 1 ms with 1600
// carried over.
void SimBackend::LineTime(std::uint64_t bytes) {
  std::uint64_t ms = 0;
  {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t baud = state_->options.lineRateBaud;
    // With no rate or no bytes, nothing is slept and nothing is owed.
    if (baud == 0 || bytes == 0)
      return;
    // Bit times scaled by 1000 so that whole milliseconds come out of a division by the rate.
    state_->owedBitMs += bytes * kBitsPerByte * kMsPerSecond;
    ms = state_->owedBitMs / baud;
    state_->owedBitMs %= baud;
  }
  if (ms != 0)
    timing::Sleep(static_cast<std::uint32_t>(ms));
}

} // namespace

std::unique_ptr<driver::Backend> MakeSimBackend(std::shared_ptr<SimState> state) {
  return std::make_unique<SimBackend>(std::move(state));
}

// Returns the state it installs, so the caller can inspect and change it alongside the backend.
std::shared_ptr<SimState> InstallSimBackend(CollectorConfig config, BridgeOptions options) {
  auto state = std::make_shared<SimState>(std::move(config), std::move(options));
  driver::InstallBackend(MakeSimBackend(state));
  return state;
}

void RegisterSimBackend() {
  // Each "sim:" argument starts from default settings.
  driver::RegisterBackendFactory("sim", [](std::string_view argument) -> std::unique_ptr<driver::Backend> {
    SimSettings settings;
    std::string error;
    // An unusable setting leaves the process without a backend: every driver
    // call then fails, and this line says why.
    if (!ApplySettingsList(settings, argument, error)) {
      driver::ReportUnusableSetting("sim:" + std::string(argument), error);
      return nullptr;
    }
    // The fault rules already carry their error text, so only the collector and bridge parts are
    // passed on.
    return MakeSimBackend(std::make_shared<SimState>(std::move(settings.collector), std::move(settings.bridge)));
  });
}

} // namespace kvl::sim
