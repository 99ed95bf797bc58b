// The open devices of one backend, keyed by the FT_HANDLE given out for them.
// A handle is the address of the backend's own device object; a pointer that
// the table does not hold (never opened, already closed, or from elsewhere)
// is answered FT_INVALID_HANDLE instead of being followed.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/ftd2xx.h"

namespace kvl::driver {

template <typename Device> class HandleTable {
public:
  FT_HANDLE Add(std::unique_ptr<Device> device) {
    std::lock_guard lock(mutex_);
    FT_HANDLE handle = device.get();
    devices_[handle] = std::move(device);
    return handle;
  }

  // Null when the handle is not one of ours. The device stays valid until
  // its handle is removed; the link never uses a handle while closing it.
  Device *Find(FT_HANDLE handle) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(handle);
    return it == devices_.end() ? nullptr : it->second.get();
  }

  std::unique_ptr<Device> Remove(FT_HANDLE handle) {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(handle);
    if (it == devices_.end())
      return nullptr;
    std::unique_ptr<Device> device = std::move(it->second);
    devices_.erase(it);
    return device;
  }

  // Runs call on the handle's device, or answers FT_INVALID_HANDLE.
  template <typename Call> FT_STATUS With(FT_HANDLE handle, Call call) const {
    Device *device = Find(handle);
    return device ? call(*device) : FT_INVALID_HANDLE;
  }

private:
  mutable std::mutex mutex_;
  std::map<FT_HANDLE, std::unique_ptr<Device>> devices_;
};

} // namespace kvl::driver
