// A driver backend in front of another one (the simulated collector): it
// counts the calls and fails writes or reads once told to, as a pulled cable
// makes the driver fail.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/driver_backend.h"

namespace kvl::test {

// Passes every driver call unchanged to the wrapped backend, except Write, which counts each call
// and, once a failure point is set, returns the stored status with zero bytes written instead of
// forwarding. FailWritesFrom, StopFailing and Writes share the counter and the failure point under
// one mutex, so a test thread can set failures while another thread writes. A failure point of -1
// means no write is failed; moving the backend in through the constructor gives this wrapper sole
// ownership of it.
class DecoratedBackend : public driver::Backend {
public:
  explicit DecoratedBackend(std::unique_ptr<driver::Backend> inner) : inner_(std::move(inner)) {}

  // Every FT_Write from the nth one on (0-based, counted from now) fails with status.
  void FailWritesFrom(int nth, FT_STATUS status) {
    std::lock_guard lock(mutex_);
    // The failure point is an absolute count. With writes_ at 7 and nth 2 it becomes 9, so the
    // writes counted 7 and 8 still pass and every one from 9 on fails.
    failWritesAt_ = writes_ + nth;
    failStatus_ = status;
  }
  void StopFailing() {
    std::lock_guard lock(mutex_);
    // Only the failure point is reset; the write counter keeps running, so a later FailWritesFrom
    // still counts from the current total.
    failWritesAt_ = -1;
  }
  int Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

  FT_STATUS ListDevices(std::vector<std::string> &descriptions) override { return inner_->ListDevices(descriptions); }
  FT_STATUS OpenByDescription(const char *description, FT_HANDLE *handle) override {
    return inner_->OpenByDescription(description, handle);
  }
  FT_STATUS Close(FT_HANDLE handle) override { return inner_->Close(handle); }
  FT_STATUS ResetDevice(FT_HANDLE handle) override { return inner_->ResetDevice(handle); }
  FT_STATUS SetLatencyTimer(FT_HANDLE handle, UCHAR ms) override { return inner_->SetLatencyTimer(handle, ms); }
  FT_STATUS SetUSBParameters(FT_HANDLE handle, ULONG in, ULONG out) override {
    return inner_->SetUSBParameters(handle, in, out);
  }
  FT_STATUS SetTimeouts(FT_HANDLE handle, ULONG readMs, ULONG writeMs) override {
    return inner_->SetTimeouts(handle, readMs, writeMs);
  }
  FT_STATUS SetDataCharacteristics(FT_HANDLE handle, UCHAR w, UCHAR s, UCHAR p) override {
    return inner_->SetDataCharacteristics(handle, w, s, p);
  }
  FT_STATUS GetModemStatus(FT_HANDLE handle, ULONG *status) override { return inner_->GetModemStatus(handle, status); }
  FT_STATUS GetDeviceInfo(FT_HANDLE handle, FT_DEVICE *type, DWORD *id, std::string &serial,
                          std::string &description) override {
    return inner_->GetDeviceInfo(handle, type, id, serial, description);
  }
  FT_STATUS SetFlowControl(FT_HANDLE handle, USHORT flow, UCHAR xon, UCHAR xoff) override {
    return inner_->SetFlowControl(handle, flow, xon, xoff);
  }
  FT_STATUS SetBaudRate(FT_HANDLE handle, ULONG rate) override { return inner_->SetBaudRate(handle, rate); }
  FT_STATUS Purge(FT_HANDLE handle, ULONG mask) override { return inner_->Purge(handle, mask); }
  FT_STATUS Read(FT_HANDLE handle, void *buffer, DWORD count, DWORD *bytesRead) override {
    return inner_->Read(handle, buffer, count, bytesRead);
  }
  FT_STATUS Write(FT_HANDLE handle, const void *buffer, DWORD count, DWORD *bytesWritten) override {
    {
      std::lock_guard lock(mutex_);
      // A failed write is counted too, so Writes() includes writes that never reached the inner
      // backend.
      const int nth = writes_++;
      if (failWritesAt_ >= 0 && nth >= failWritesAt_) {
        *bytesWritten = 0;
        // The inner backend is not called, so the simulated device never sees these bytes and
        // queues no answer.
        return failStatus_;
      }
    }
    // The lock's scope has ended here, so the inner write runs without holding the mutex.
    return inner_->Write(handle, buffer, count, bytesWritten);
  }
  FT_STATUS GetStatus(FT_HANDLE handle, DWORD *rx, DWORD *tx, DWORD *events) override {
    return inner_->GetStatus(handle, rx, tx, events);
  }

private:
  std::unique_ptr<driver::Backend> inner_;
  // Mutable so the const Writes() can lock it.
  mutable std::mutex mutex_;
  int writes_ = 0;
  int failWritesAt_ = -1;
  FT_STATUS failStatus_ = FT_IO_ERROR;
};

} // namespace kvl::test
