#include "platform/usb_receiver.h"

#include <algorithm>

#include "platform/deadline.h"
#include "platform/time_seam.h"

namespace kvl::driver {
namespace {

constexpr std::size_t kStatusBytes = 2;
// Pause after a transfer that brought no data, so that a waiting read does
// not spin on the bus; the chip itself answers within its latency timer.
constexpr std::uint32_t kEmptyPollPauseMs = 1;

} // namespace

UsbReceiver::UsbReceiver(BulkIn bulkIn, std::size_t packetSize, std::size_t transferSize)
    : bulkIn_(std::move(bulkIn)), packetSize_(std::max(packetSize, kStatusBytes + 1)) {
  SetTransferSize(transferSize);
}

void UsbReceiver::SetTransferSize(std::size_t bytes) {
  // Whole packets: a buffer that ends inside a packet overflows when the
  // chip sends it full.
  transfer_.resize(std::max<std::size_t>(1, bytes / packetSize_) * packetSize_);
}

void UsbReceiver::TakePackets(std::span<const unsigned char> bytes) {
  // The status bytes tell the modem lines and line errors; FT_GetModemStatus
  // asks the chip for them itself, so here they are only taken off.
  for (std::size_t at = 0; at < bytes.size(); at += packetSize_) {
    const std::span<const unsigned char> packet = bytes.subspan(at, std::min(packetSize_, bytes.size() - at));
    if (packet.size() > kStatusBytes)
      queue_.insert(queue_.end(), packet.begin() + kStatusBytes, packet.end());
  }
}

FT_STATUS UsbReceiver::Transfer(unsigned timeoutMs, std::size_t &received) {
  const BulkInResult result = bulkIn_(transfer_, timeoutMs);
  const std::size_t before = queue_.size();
  TakePackets(std::span<const unsigned char>(transfer_).first(std::min(result.transferred, transfer_.size())));
  received = queue_.size() - before;
  return result.end == BulkInResult::End::Failed ? FT_IO_ERROR : FT_OK;
}

FT_STATUS UsbReceiver::Poll(unsigned waitMs) {
  std::size_t received = 0;
  return Transfer(std::max(1U, waitMs), received);
}

FT_STATUS UsbReceiver::Read(void *buffer, DWORD count, ULONG timeoutMs, DWORD *bytesRead) {
  *bytesRead = 0;
  const Deadline deadline(timeoutMs);
  while (queue_.size() < count) {
    // Each transfer waits no longer than the time-out has left (-1: no
    // limit, libusb's 0), so the read ends at its time-out whatever comes.
    const int left = deadline.RemainingMs();
    if (left == 0)
      break;
    std::size_t received = 0;
    if (const FT_STATUS status = Transfer(left < 0 ? 0U : static_cast<unsigned>(left), received); status != FT_OK)
      return status; // what came stays queued
    if (received == 0 && deadline.RemainingMs() != 0)
      timing::Sleep(kEmptyPollPauseMs);
  }
  const std::size_t n = std::min<std::size_t>(count, queue_.size());
  std::copy_n(queue_.begin(), n, static_cast<std::uint8_t *>(buffer));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  *bytesRead = static_cast<DWORD>(n);
  return FT_OK;
}

} // namespace kvl::driver
