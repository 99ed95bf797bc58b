// The boot image the build embedded, as the download's buffer, made once.
#pragma once

#include "link/trans_buffer.h"
#include "resources/embedded_resources.h"

namespace kvl::bench {

inline TResReadTransBuffer &BootImage() {
  static TResReadTransBuffer *image = [] {
    resources::RegisterEmbeddedResources();
    return new TResReadTransBuffer("KVL5140", "LOADBIN");
  }();
  return *image;
}

} // namespace kvl::bench
