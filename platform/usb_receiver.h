// The receive side of an FTDI bridge over USB with the D2XX behaviour the
// link relies on: a read waits for its count until its time-out and returns
// what came, and a queue of our own holds what a read did not take, for the
// next read and for FT_GetStatus's count.
//
// The queue is filled by bulk IN transfers, one at a time, each bounded by
// what the caller's time has left, so that no call runs past its bound
// however the chip sends: silence, a trickle with a byte or two in every
// packet, a flood, or some bytes and then nothing. The chip heads every
// packet (max-packet-size bytes, the last one of a transfer shorter) with
// two status bytes, the modem and the line status; they are taken off here.
// A transfer that times out or fails keeps the data that it carried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "platform/ftd2xx.h"

namespace kvl::driver {

// How one bulk IN transfer ended, with the bytes it moved either way.
struct BulkInResult {
  enum class End { Complete, TimedOut, Failed };
  End end = End::Complete;
  std::size_t transferred = 0;
};

// One bulk IN transfer into `into`, waiting at most timeoutMs (0: no limit).
using BulkIn = std::function<BulkInResult(std::span<unsigned char> into, unsigned timeoutMs)>;

class UsbReceiver {
public:
  // packetSize: the IN endpoint's max packet size; transferSize: the bytes one
  // transfer asks for, rounded down to whole packets (at least one).
  UsbReceiver(BulkIn bulkIn, std::size_t packetSize, std::size_t transferSize);

  void SetTransferSize(std::size_t bytes);
  // FT_Read: timeoutMs 0 waits without a limit.
  FT_STATUS Read(void *buffer, DWORD count, ULONG timeoutMs, DWORD *bytesRead);
  // One transfer of at most waitMs (at least 1) into the queue.
  FT_STATUS Poll(unsigned waitMs);
  std::size_t Queued() const { return queue_.size(); }
  void Clear() { queue_.clear(); }

private:
  // One transfer; `received` counts the data bytes it queued.
  FT_STATUS Transfer(unsigned timeoutMs, std::size_t &received);
  void TakePackets(std::span<const unsigned char> bytes);

  BulkIn bulkIn_;
  const std::size_t packetSize_;
  std::vector<unsigned char> transfer_;
  std::deque<std::uint8_t> queue_;
};

} // namespace kvl::driver
