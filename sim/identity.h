// The collector's two identification blocks, as it sends them.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/collector_config.h"

namespace kvl::sim {

// The 8690-byte answer to IDENT: model name, serial, version bytes.
std::vector<std::uint8_t> DevInfoBlock(const Identity &identity);
// The 68-byte answer to GINF: serial and versions as 32-bit numbers.
std::vector<std::uint8_t> GinfBlock(const Identity &identity);

} // namespace kvl::sim
