/*
 * Registers the linked-in boot image, the bytes between kvl_boot_image_begin and
 * kvl_boot_image_end, as resource "KVL5140" of type "LOADBIN"; call_once makes repeated
 * registration add it only once.
 */
#include "resources/embedded_resources.h"

#include <cstdint>
#include <mutex>

#include "platform/resources.h"

extern "C" const std::uint8_t kvl_boot_image_begin[];
extern "C" const std::uint8_t kvl_boot_image_end[];

namespace kvl::resources {
namespace {

const Entry &BootImageEntry() {
  // Built on first use.
  static const Entry entry{"KVL5140", "LOADBIN", kvl_boot_image_begin,
                           static_cast<std::size_t>(kvl_boot_image_end - kvl_boot_image_begin)};
  return entry;
}

} // namespace

void RegisterEmbeddedResources() {
  static std::once_flag once;
  std::call_once(once, [] { AddResource(&BootImageEntry()); });
}

std::size_t EmbeddedBootImageSize() { return BootImageEntry().size; }

} // namespace kvl::resources
