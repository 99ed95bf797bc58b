// Resources of the program's own file: byte blocks embedded into the
// executable at build time and found by name and type, used where they lie.
// The four calls mirror the steps by which a buffer reaches a resource:
// find it, load it, get its first byte, get its size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvl::resources {

struct Entry {
  const char *name;
  const char *type;
  const std::uint8_t *data;
  std::size_t size;
};

using ResourceInfo = const Entry *;   // what FindResource gives
using ResourceHandle = const Entry *; // what LoadResource gives

// Null when the program holds no resource of that name and type.
ResourceInfo FindResource(const char *name, const char *type);
ResourceHandle LoadResource(ResourceInfo info);
const void *LockResource(ResourceHandle handle);
std::uint32_t SizeofResource(ResourceInfo info);

// Adds a resource to the table (the build registers the embedded ones; tests
// add their own). The entry must outlive its use; a later entry of the same
// name and type hides an earlier one. RemoveResource takes it out again.
void AddResource(const Entry *entry);
void RemoveResource(const Entry *entry);

} // namespace kvl::resources
