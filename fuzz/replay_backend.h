// A driver backend that answers every request with the next chunk of a byte
// script: the fuzzer's input becomes the device's side of the conversation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "platform/driver_backend.h"

namespace kvl::fuzz {

class ReplayBackend : public driver::Backend {
public:
  // Script: chunks of [length lo][length hi][bytes...]; each write queues one chunk.
  ReplayBackend(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

  FT_STATUS ListDevices(std::vector<std::string> &descriptions) override;
  FT_STATUS OpenByDescription(const char *description, FT_HANDLE *handle) override;
  FT_STATUS Close(FT_HANDLE) override { return FT_OK; }
  FT_STATUS ResetDevice(FT_HANDLE) override { return FT_OK; }
  FT_STATUS SetLatencyTimer(FT_HANDLE, UCHAR) override { return FT_OK; }
  FT_STATUS SetUSBParameters(FT_HANDLE, ULONG, ULONG) override { return FT_OK; }
  FT_STATUS SetTimeouts(FT_HANDLE, ULONG, ULONG) override { return FT_OK; }
  FT_STATUS SetDataCharacteristics(FT_HANDLE, UCHAR, UCHAR, UCHAR) override { return FT_OK; }
  FT_STATUS GetModemStatus(FT_HANDLE, ULONG *modemStatus) override;
  FT_STATUS GetDeviceInfo(FT_HANDLE, FT_DEVICE *type, DWORD *id, std::string &, std::string &) override;
  FT_STATUS SetFlowControl(FT_HANDLE, USHORT, UCHAR, UCHAR) override { return FT_OK; }
  FT_STATUS SetBaudRate(FT_HANDLE, ULONG) override { return FT_OK; }
  FT_STATUS Purge(FT_HANDLE, ULONG) override;
  FT_STATUS Read(FT_HANDLE, void *buffer, DWORD count, DWORD *bytesRead) override;
  FT_STATUS Write(FT_HANDLE, const void *buffer, DWORD count, DWORD *bytesWritten) override;
  FT_STATUS GetStatus(FT_HANDLE, DWORD *rxQueue, DWORD *txQueue, DWORD *eventStatus) override;

  bool Exhausted() const { return offset_ >= size_ && queue_.empty(); }
  std::size_t Writes() const { return writes_; }

private:
  void QueueNextChunk();

  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t offset_ = 0;
  std::size_t writes_ = 0;
  std::deque<std::uint8_t> queue_;
};

} // namespace kvl::fuzz
