/*
 * Keeps one process-wide list of registered resource entries behind a mutex and answers lookups by
 * searching it newest first, so the latest entry of a given name and type wins. Loading adds no
 * step: the handle is the entry itself, and locking it yields its data.
 */
#include "platform/resources.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace kvl::resources {
namespace {

struct Table {
  std::mutex mutex;
  std::vector<const Entry *> entries;
};

Table &TheTable() {
  static Table table;
  return table;
}

} // namespace

ResourceInfo FindResource(const char *name, const char *type) {
  if (!name || !type)
    return nullptr;
  Table &table = TheTable();
  std::lock_guard lock(table.mutex);
  const auto found = std::find_if(table.entries.rbegin(), table.entries.rend(), [&](const Entry *e) {
    return std::strcmp(e->name, name) == 0 && std::strcmp(e->type, type) == 0;
  });
  return found == table.entries.rend() ? nullptr : *found;
}

ResourceHandle LoadResource(ResourceInfo info) { return info; }

const void *LockResource(ResourceHandle handle) { return handle ? handle->data : nullptr; }

std::uint32_t SizeofResource(ResourceInfo info) { return info ? static_cast<std::uint32_t>(info->size) : 0; }

void AddResource(const Entry *entry) {
  Table &table = TheTable();
  std::lock_guard lock(table.mutex);
  table.entries.push_back(entry);
}

void RemoveResource(const Entry *entry) {
  Table &table = TheTable();
  std::lock_guard lock(table.mutex);
  // std::erase drops every copy of the pointer, so an entry added twice leaves in one call, and an
  // entry never added is ignored.
  std::erase(table.entries, entry);
}

} // namespace kvl::resources
