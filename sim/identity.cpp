/*
 * Builds the collector's two identification answers from an Identity. Each function fills a zeroed
 * block struct and returns its raw bytes. The device-info block stores each version as minor then
 * major. The GINF block stores major first and adds a third firmware number.
 */
#include "sim/identity.h"

#include <algorithm>
#include <cstring>

#include "link/device_blocks.h"

namespace kvl::sim {
namespace {

// Copies the block's in-memory bytes one for one, so the result is always sizeof(Block) long and
// keeps the struct's layout and byte order.
template <typename Block> std::vector<std::uint8_t> BytesOf(const Block &block) {
  std::vector<std::uint8_t> bytes(sizeof(Block));
  std::memcpy(bytes.data(), &block, sizeof(Block));
  return bytes;
}

} // namespace

std::vector<std::uint8_t> DevInfoBlock(const Identity &identity) {
  // Zero-initialised, so a shorter model name is followed by zero bytes and fields not set here
  // stay 0.
  TDevInfoBlock block{};
  // A name of 40 characters or more fills the field without a NUL.
  const std::size_t n = std::min(identity.model.size(), sizeof(block.ModelName));
  std::memcpy(block.ModelName, identity.model.data(), n);
  block.SerialNumber = identity.serial;
  block.CollectorVersion[0] = identity.collectorMinor;
  block.CollectorVersion[1] = identity.collectorMajor;
  block.FirmwareVersion[0] = identity.firmwareMinor;
  block.FirmwareVersion[1] = identity.firmwareMajor;
  return BytesOf(block);
}

std::vector<std::uint8_t> GinfBlock(const Identity &identity) {
  TGinfBlock block{};
  block.SerialNumber = identity.serial;
  block.CollectorVersion[0] = identity.collectorMajor;
  block.CollectorVersion[1] = identity.collectorMinor;
  block.FirmwareVersion[0] = identity.firmwareMajor;
  block.FirmwareVersion[1] = identity.firmwareMinor;
  block.FirmwareVersion[2] = identity.firmwareThird;
  return BytesOf(block);
}

} // namespace kvl::sim
