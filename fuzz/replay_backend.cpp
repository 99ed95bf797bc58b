#include "fuzz/replay_backend.h"

#include <algorithm>

namespace kvl::fuzz {

FT_STATUS ReplayBackend::ListDevices(std::vector<std::string> &descriptions) {
  descriptions = {"KVL-5140 Vibration Analyzer"};
  return FT_OK;
}

FT_STATUS ReplayBackend::OpenByDescription(const char *, FT_HANDLE *handle) {
  *handle = this;
  return FT_OK;
}

FT_STATUS ReplayBackend::GetModemStatus(FT_HANDLE, ULONG *modemStatus) {
  *modemStatus = 0;
  return FT_OK;
}

FT_STATUS ReplayBackend::GetDeviceInfo(FT_HANDLE, FT_DEVICE *type, DWORD *id, std::string &, std::string &) {
  *type = FT_DEVICE_232H;
  *id = 0;
  return FT_OK;
}

FT_STATUS ReplayBackend::Purge(FT_HANDLE, ULONG mask) {
  if (mask & FT_PURGE_RX)
    queue_.clear();
  return FT_OK;
}

FT_STATUS ReplayBackend::Read(FT_HANDLE, void *buffer, DWORD count, DWORD *bytesRead) {
  const auto n = static_cast<DWORD>(std::min<std::size_t>(count, queue_.size()));
  auto *out = static_cast<std::uint8_t *>(buffer);
  std::copy_n(queue_.begin(), n, out);
  queue_.erase(queue_.begin(), queue_.begin() + n);
  *bytesRead = n;
  return FT_OK;
}

FT_STATUS ReplayBackend::Write(FT_HANDLE, const void *, DWORD count, DWORD *bytesWritten) {
  ++writes_;
  *bytesWritten = count;
  QueueNextChunk();
  return FT_OK;
}

FT_STATUS ReplayBackend::GetStatus(FT_HANDLE, DWORD *rxQueue, DWORD *txQueue, DWORD *eventStatus) {
  *rxQueue = static_cast<DWORD>(queue_.size());
  *txQueue = 0;
  *eventStatus = 0;
  return FT_OK;
}

void ReplayBackend::QueueNextChunk() {
  if (offset_ + 2 > size_) {
    offset_ = size_;
    return;
  }
  const std::size_t length = data_[offset_] | static_cast<std::size_t>(data_[offset_ + 1]) << 8;
  offset_ += 2;
  const std::size_t n = std::min(length, size_ - offset_);
  queue_.insert(queue_.end(), data_ + offset_, data_ + offset_ + n);
  offset_ += n;
}

} // namespace kvl::fuzz
