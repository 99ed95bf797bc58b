#include "platform/driver_backend.h"

namespace kvl::driver {

// Placeholder until the tty backend lands.
std::unique_ptr<Backend> MakeTtyBackend(std::string_view /*path*/) { return nullptr; }

} // namespace kvl::driver
