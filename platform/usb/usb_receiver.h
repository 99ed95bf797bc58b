// The receive side of an FTDI bridge over USB with the D2XX behaviour the
// link relies on: a read waits for its count until its time-out and returns
// what came, and a queue of our own holds what a read did not take, for the
// next read and for FT_GetStatus's count, which it reports at once.
//
// The queue is filled by bulk IN transfers that are kept pending at the chip
// (usb_in_transfers.h), as they end, on the event thread. The chip heads
// every packet (max-packet-size bytes, the last one of a transfer shorter)
// with two status bytes, the modem and the line status; they are taken off
// here. Whatever way a transfer ended, the data it carried is kept.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "platform/ftd2xx.h"

namespace kvl::driver {

class UsbReceiver {
public:
  enum class End { Completed, TimedOut, Cancelled, Failed };
  // What the transfer's owner does next with a transfer that ended.
  enum class Next { Resubmit, Park, Drop };
  // Gives parked transfers back for submitting, called outside the lock.
  using Resume = std::function<void(std::vector<std::size_t> slots)>;

  // Beyond this much unread data transfers are parked until a read makes
  // room: the chip then holds back, as with any driver whose buffer is full.
  static constexpr std::size_t kMaxQueuedBytes = 1 << 20;

  // packetSize: the IN endpoint's max packet size.
  explicit UsbReceiver(std::size_t packetSize, std::size_t maxQueued = kMaxQueuedBytes);
  void SetResume(Resume resume);

  // One transfer's end, with the bytes it carried. A failure, and only a
  // failure, ends reading: later calls report FT_IO_ERROR.
  Next TakeTransfer(std::size_t slot, End end, std::span<const unsigned char> bytes);
  // No transfer could be kept pending: reading has ended.
  void Fail();
  // Forgets the parked transfers: their owner has stopped reading.
  void DropParked();

  // FT_Read: timeoutMs 0 waits without a limit.
  FT_STATUS Read(void *buffer, DWORD count, ULONG timeoutMs, DWORD *bytesRead);
  // FT_GetStatus's receive count.
  FT_STATUS Queued(DWORD *count) const;
  // Purge and reset.
  void Clear();

private:
  void TakePackets(std::span<const unsigned char> bytes);
  // The parked slots to resume when the queue has room; with the lock held.
  std::vector<std::size_t> TakeResumable();
  void ResumeParked(std::vector<std::size_t> slots);

  const std::size_t packetSize_;
  const std::size_t maxQueued_;
  Resume resume_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::uint8_t> queue_;
  std::vector<std::size_t> parked_;
  bool failed_ = false;
};

} // namespace kvl::driver
