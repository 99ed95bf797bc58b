// The description array that a device search hands to FT_ListDevices: a
// buffer for every FTDI device that the driver reports, and the null end mark.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "platform/ftd2xx.h"

class TDescriptionArray {
public:
  // Room for two devices at the least, which is all a search accepts anyway.
  static constexpr std::size_t kLeastRoom = 2;
  // A driver that counts more devices than this is not believed: no machine
  // attaches so many, and the listing writes only the buffers offered.
  static constexpr std::size_t kMostRoom = 1024;

  // Room for as many devices as the driver counts now (FT_LIST_NUMBER_ONLY).
  // When that count fails, the listing that follows reports the driver's
  // failure; the array then has its least room.
  static TDescriptionArray ForAttachedDevices();

  explicit TDescriptionArray(std::size_t devices);
  TDescriptionArray(TDescriptionArray &&) = default;
  TDescriptionArray &operator=(TDescriptionArray &&) = default;
  TDescriptionArray(const TDescriptionArray &) = delete;
  TDescriptionArray &operator=(const TDescriptionArray &) = delete;

  // The null-ended array of pointers to FT_DESCRIPTION_SIZE-byte buffers.
  char **Entries() { return entries_.data(); }
  std::size_t Room() const { return buffers_.size(); }
  // The text the driver wrote into buffer i (empty when it wrote none).
  const char *Text(std::size_t i) const { return buffers_[i].data(); }

private:
  std::vector<std::array<char, FT_DESCRIPTION_SIZE>> buffers_;
  std::vector<char *> entries_;
};
