// Makes the resources embedded into the executable known to the resource
// table: the boot image "KVL5140" of type "LOADBIN". Called once at start-up.
#pragma once

#include <cstddef>

namespace kvl::resources {

void RegisterEmbeddedResources();

// The size of the boot image the build embedded.
std::size_t EmbeddedBootImageSize();

} // namespace kvl::resources
