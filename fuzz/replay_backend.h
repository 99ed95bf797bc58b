// A driver backend that answers every request with the next chunk of a byte
// script: the fuzzer's input becomes the device's side of the conversation.
//
// Script: chunks of [length lo][length hi][control][body: length bytes].
// Each write queues the answer of one chunk. The control byte says how the
// body becomes the device's bytes:
//   kRaw      the body goes out as it is: any header, any length, any CRC;
//   kFramed   the body is the answer code and the data, and the backend
//             frames it as the device would: both magics, the command code
//             of the request just written, the length, and the CRC of the
//             data. Mutated data then still passes the packet checks, so
//             that every evaluator behind them is reached.
// Framed options, in the control byte's other bits:
//   kEchoBlock  the data starts with a block number: the request's own block
//               number (0 for a request without one) plus the control byte's
//               high nibble, so that a conversation keeps in lock-step when
//               the fuzzer inserts or drops a chunk;
//   kZeroFill   the two body bytes behind the answer code are a count of zero
//               bytes that follow the data: a block of 32 KiB of the
//               (all-zero) test image costs five input bytes.
// And for either kind:
//   kRepeat     the chunk answers every later request too: a device that
//               keeps saying the same thing, however often it is asked.
// A read that finds fewer bytes queued than it asks for waits its time-out
// on the virtual clock, as the bridge does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/driver_backend.h"
#include "platform/time_seam.h"
#include "sim/byte_queue.h"

namespace kvl::fuzz {

// Bits of a chunk's control byte.
inline constexpr std::uint8_t kRaw = 0x00;
inline constexpr std::uint8_t kFramed = 0x01;
inline constexpr std::uint8_t kEchoBlock = 0x02;
inline constexpr std::uint8_t kZeroFill = 0x04;
inline constexpr std::uint8_t kRepeat = 0x08;
inline constexpr int kEchoOffsetShift = 4;

class ReplayBackend : public driver::Backend {
public:
  ReplayBackend(const std::uint8_t *data, std::size_t size, timing::VirtualClock &clock)
      : data_(data), size_(size), clock_(clock) {}

  FT_STATUS ListDevices(std::vector<std::string> &descriptions) override;
  FT_STATUS OpenByDescription(const char *description, FT_HANDLE *handle) override;
  FT_STATUS Close(FT_HANDLE) override { return FT_OK; }
  FT_STATUS ResetDevice(FT_HANDLE) override { return FT_OK; }
  FT_STATUS SetLatencyTimer(FT_HANDLE, UCHAR) override { return FT_OK; }
  FT_STATUS SetUSBParameters(FT_HANDLE, ULONG, ULONG) override { return FT_OK; }
  FT_STATUS SetTimeouts(FT_HANDLE, ULONG readMs, ULONG) override;
  FT_STATUS SetDataCharacteristics(FT_HANDLE, UCHAR, UCHAR, UCHAR) override { return FT_OK; }
  FT_STATUS GetModemStatus(FT_HANDLE, ULONG *modemStatus) override;
  FT_STATUS GetDeviceInfo(FT_HANDLE, FT_DEVICE *type, DWORD *id, std::string &, std::string &) override;
  FT_STATUS SetFlowControl(FT_HANDLE, USHORT, UCHAR, UCHAR) override { return FT_OK; }
  FT_STATUS SetBaudRate(FT_HANDLE, ULONG) override { return FT_OK; }
  FT_STATUS Purge(FT_HANDLE, ULONG mask) override;
  FT_STATUS Read(FT_HANDLE, void *buffer, DWORD count, DWORD *bytesRead) override;
  FT_STATUS Write(FT_HANDLE, const void *buffer, DWORD count, DWORD *bytesWritten) override;
  FT_STATUS GetStatus(FT_HANDLE, DWORD *rxQueue, DWORD *txQueue, DWORD *eventStatus) override;

  // Queues the next chunk as if a request had been written: what the
  // device says before the host says anything.
  void QueueNextChunk(const std::vector<std::uint8_t> &request = {});
  bool Exhausted() const { return offset_ >= size_ && queue_.Empty() && !repeating_; }

private:
  void QueueChunk(std::size_t at, const std::vector<std::uint8_t> &request);
  void QueueFramed(std::uint8_t control, const std::uint8_t *body, std::size_t length,
                   const std::vector<std::uint8_t> &request);

  const std::uint8_t *data_;
  std::size_t size_;
  timing::VirtualClock &clock_;
  std::size_t offset_ = 0;
  bool repeating_ = false;
  std::size_t repeated_ = 0; // the offset of the chunk that repeats
  timing::Milliseconds readTimeout_{1000};
  sim::ByteQueue queue_;
};

// One input's device: a ReplayBackend over the script, installed under a
// fresh virtual clock for the scope, the previous backend back afterwards.
class ScopedReplayDevice {
public:
  ScopedReplayDevice(const std::uint8_t *data, std::size_t size);
  ~ScopedReplayDevice();
  ScopedReplayDevice(const ScopedReplayDevice &) = delete;
  ScopedReplayDevice &operator=(const ScopedReplayDevice &) = delete;
  ReplayBackend &device() { return *device_; }

private:
  timing::ScopedVirtualClock clock_;
  ReplayBackend *device_;
  std::unique_ptr<driver::Backend> previous_;
};

} // namespace kvl::fuzz
