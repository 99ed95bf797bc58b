#include "platform/driver_backend.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace kvl::driver {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, BackendFactory, std::less<>> factories;
  std::unique_ptr<Backend> current;
  bool chosen = false;
};

Registry &TheRegistry() {
  static Registry registry;
  return registry;
}

std::unique_ptr<Backend> MakeFromEnvironment(Registry &registry) {
  const char *value = std::getenv("KVL5140_DRIVER");
  std::string_view setting = value ? value : "";
  if (setting.empty() || setting == "usb")
    return MakeUsbBackend();
  const auto colon = setting.find(':');
  const std::string_view name = setting.substr(0, colon);
  const std::string_view argument = colon == std::string_view::npos ? "" : setting.substr(colon + 1);
  if (name == "tty")
    return MakeTtyBackend(argument);
  if (auto it = registry.factories.find(name); it != registry.factories.end())
    return it->second(argument);
  return nullptr;
}

} // namespace

void RegisterBackendFactory(std::string name, BackendFactory factory) {
  Registry &registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.factories[std::move(name)] = std::move(factory);
}

std::unique_ptr<Backend> InstallBackend(std::unique_ptr<Backend> backend) {
  Registry &registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.chosen = true;
  std::swap(registry.current, backend);
  return backend;
}

Backend *CurrentBackend() {
  Registry &registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  if (!registry.chosen) {
    registry.current = MakeFromEnvironment(registry);
    registry.chosen = true;
  }
  return registry.current.get();
}

} // namespace kvl::driver
