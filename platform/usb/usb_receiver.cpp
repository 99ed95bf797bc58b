/*
 * Collects the data of ended bulk IN transfers into a byte queue that reads and the receive count
 * draw on, under one mutex shared with the event thread that calls TakeTransfer. Once the queue
 * holds maxQueued_ bytes, ended transfers are parked by slot. A read or clear that makes room
 * hands them back through resume_. A failure sets failed_ for good.
 */
#include "platform/usb/usb_receiver.h"

#include <algorithm>
#include <utility>

#include "platform/deadline.h"
#include "platform/time_seam.h"

namespace kvl::driver {
namespace {

constexpr std::size_t kStatusBytes = 2;

} // namespace

// At least three bytes, so each packet can carry a data byte past its two status bytes and
// TakePackets always advances.
UsbReceiver::UsbReceiver(std::size_t packetSize, std::size_t maxQueued)
    : packetSize_(std::max(packetSize, kStatusBytes + 1)), maxQueued_(maxQueued) {}

void UsbReceiver::SetResume(Resume resume) { resume_ = std::move(resume); }

void UsbReceiver::TakePackets(std::span<const unsigned char> bytes) {
  // The status bytes tell the modem lines and line errors; FT_GetModemStatus
  // asks the chip for them itself, so here they are only taken off.
  for (std::size_t at = 0; at < bytes.size(); at += packetSize_) {
    // With packetSize_ 64 and 130 bytes, packets of 64, 64 and 2 bytes give 62, 62 and no data
    // bytes.
    const std::span<const unsigned char> packet = bytes.subspan(at, std::min(packetSize_, bytes.size() - at));
    if (packet.size() > kStatusBytes)
      queue_.insert(queue_.end(), packet.begin() + kStatusBytes, packet.end());
  }
}

UsbReceiver::Next UsbReceiver::TakeTransfer(std::size_t slot, End end, std::span<const unsigned char> bytes) {
  Next next = Next::Resubmit;
  {
    std::lock_guard lock(mutex_);
    TakePackets(bytes);
    if (end == End::Failed)
      failed_ = true;
    if (failed_ || end == End::Cancelled) {
      next = Next::Drop;
    } else if (queue_.size() >= maxQueued_) {
      parked_.push_back(slot);
      next = Next::Park;
    }
  }
  arrived_.notify_all();
  return next;
}

void UsbReceiver::Fail() {
  {
    std::lock_guard lock(mutex_);
    failed_ = true;
  }
  arrived_.notify_all();
}

void UsbReceiver::DropParked() {
  std::lock_guard lock(mutex_);
  parked_.clear();
}

std::vector<std::size_t> UsbReceiver::TakeResumable() {
  if (queue_.size() >= maxQueued_ || failed_)
    return {};
  return std::exchange(parked_, {});
}

void UsbReceiver::ResumeParked(std::vector<std::size_t> slots) {
  if (!slots.empty() && resume_)
    resume_(std::move(slots));
}

FT_STATUS UsbReceiver::Read(void *buffer, DWORD count, ULONG timeoutMs, DWORD *bytesRead) {
  *bytesRead = 0;
  std::vector<std::size_t> resumable;
  {
    std::unique_lock lock(mutex_);
    const Deadline deadline(timeoutMs);
    timing::WaitUntil(lock, arrived_, deadline.End(), [&] { return queue_.size() >= count || failed_; });
    // Only a short queue fails: with failed_ set, a read whose count is already queued still
    // returns it with FT_OK.
    if (queue_.size() < count && failed_)
      return FT_IO_ERROR; // what came stays queued
    const std::size_t n = std::min<std::size_t>(count, queue_.size());
    std::copy_n(queue_.begin(), n, static_cast<std::uint8_t *>(buffer));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    *bytesRead = static_cast<DWORD>(n);
    resumable = TakeResumable();
  }
  // Outside the lock, because the owner's resubmission may call Fail, which takes this mutex.
  ResumeParked(std::move(resumable));
  return FT_OK;
}

FT_STATUS UsbReceiver::Queued(DWORD *count) const {
  std::lock_guard lock(mutex_);
  // A failed receiver reports FT_IO_ERROR even with data still queued.
  if (failed_)
    return FT_IO_ERROR;
  *count = static_cast<DWORD>(queue_.size());
  return FT_OK;
}

void UsbReceiver::Clear() {
  std::vector<std::size_t> resumable;
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
    resumable = TakeResumable();
  }
  ResumeParked(std::move(resumable));
}

} // namespace kvl::driver
