#include "platform/driver_backend.h"

namespace kvl::driver {

// Placeholder until the usb backend lands.
std::unique_ptr<Backend> MakeUsbBackend() { return nullptr; }

} // namespace kvl::driver
