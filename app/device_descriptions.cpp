/*
 * Sizes the description array from the driver's device count, clamped to the least and most room,
 * and points each entry at its own buffer.
 */
#include "app/device_descriptions.h"

#include <algorithm>

TDescriptionArray TDescriptionArray::ForAttachedDevices() {
  DWORD attached = 0;
  if (FT_ListDevices(&attached, nullptr, FT_LIST_NUMBER_ONLY) != FT_OK)
    attached = 0;
  return TDescriptionArray(attached);
}

TDescriptionArray::TDescriptionArray(std::size_t devices)
    : buffers_(std::clamp(devices, kLeastRoom, kMostRoom)), entries_(buffers_.size() + 1, nullptr) {
  // The extra last entry stays null as the end mark: three devices give three buffers and four
  // entries.
  for (std::size_t i = 0; i < buffers_.size(); ++i)
    entries_[i] = buffers_[i].data();
}
