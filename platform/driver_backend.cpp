/*
 * Chooses the process's driver backend once, under a single mutex. The first CurrentBackend builds
 * it from KVL5140_DRIVER unless InstallBackend has already set one. A setting names the built-in
 * USB or tty backend or a factory registered by name, and anything after the first colon is passed
 * as the argument. An unknown setting is reported on stderr and yields no backend.
 */
#include "platform/driver_backend.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kvl::driver {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, BackendFactory, std::less<>> factories;
  std::unique_ptr<Backend> current;
  // Set by the first choice even when that choice gave null, so a failing setting is tried and
  // reported only once.
  bool chosen = false;
};

Registry &TheRegistry() {
  // Because it is a function-local static, the registry is built on first use, including by
  // registrations made during static initialisation.
  static Registry registry;
  return registry;
}

// "usb, tty:PATH or sim": the forms of the setting that this process knows.
std::string KnownForms(const Registry &registry) {
  std::vector<std::string> forms = {"usb", "tty:PATH"};
  for (const auto &[name, factory] : registry.factories)
    forms.push_back(name);
  std::string text;
  for (std::size_t i = 0; i < forms.size(); ++i)
    text += (i == 0 ? "" : i + 1 == forms.size() ? " or " : ", ") + forms[i];
  return text;
}

std::unique_ptr<Backend> MakeFromSetting(const Registry &registry, std::string_view setting) {
  // An unset or empty variable means USB.
  if (setting.empty() || setting == "usb")
    return MakeUsbBackend();
  const auto colon = setting.find(':');
  const std::string_view name = setting.substr(0, colon);
  // Only the first colon splits, so "tty:a:b" passes "a:b"; a setting without a colon passes an
  // empty argument.
  const std::string_view argument = colon == std::string_view::npos ? "" : setting.substr(colon + 1);
  if (name == "tty")
    return MakeTtyBackend(argument);
  // The transparent comparator finds the string_view name without building a string. A factory
  // registered as "tty" is never reached here.
  if (auto it = registry.factories.find(name); it != registry.factories.end())
    return it->second(argument);
  ReportUnusableSetting(setting, "not a known driver; use " + KnownForms(registry));
  return nullptr;
}

std::unique_ptr<Backend> MakeFromEnvironment(const Registry &registry) {
  const char *value = std::getenv("KVL5140_DRIVER");
  return MakeFromSetting(registry, value ? value : "");
}

} // namespace

void RegisterBackendFactory(std::string name, BackendFactory factory) {
  Registry &registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  // Registering the same name again replaces the earlier factory.
  registry.factories[std::move(name)] = std::move(factory);
}

std::unique_ptr<Backend> InstallBackend(std::unique_ptr<Backend> backend) {
  Registry &registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.chosen = true;
  // The previous backend, or null, goes back to the caller, who now owns it. Setting chosen keeps
  // the environment from replacing the installed backend later.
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
  // The caller does not own this pointer; after an InstallBackend the old object belongs to
  // whoever received it.
  return registry.current.get();
}

std::unique_ptr<Backend> MakeBackend(std::string_view setting) {
  Registry &registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  // Builds a separate backend without making it current or touching chosen.
  return MakeFromSetting(registry, setting);
}

void ReportUnusableSetting(std::string_view setting, std::string_view reason) {
  // %.*s prints each view by its length, since a view need not end in a NUL.
  std::fprintf(stderr, "KVL5140_DRIVER=%.*s: %.*s\n", static_cast<int>(setting.size()), setting.data(),
               static_cast<int>(reason.size()), reason.data());
}

void UnusableReport::Say(const std::string &reason) {
  std::lock_guard lock(mutex_);
  // Each distinct reason is printed once per report object; repeats are dropped.
  if (said_.insert(reason).second)
    ReportUnusableSetting(setting_, reason);
}

} // namespace kvl::driver
