// The two identification blocks as the collector sends them.
#pragma once

#include <cstddef>
#include <cstdint>

// Answer to IDENT: 8690 bytes, of which the first 64 are interpreted.
#pragma pack(push, 1)
struct TDevInfoBlock {
  char ModelName[40];            // NUL-ended when shorter than 40
  std::uint8_t Unused40[16];
  std::int32_t SerialNumber;     // bytes 56-59
  std::uint8_t CollectorVersion[2]; // minor, major
  std::uint8_t FirmwareVersion[2];  // minor, major
  std::uint8_t Unused64[8690 - 64];
};
#pragma pack(pop)
static_assert(sizeof(TDevInfoBlock) == 8690);
static_assert(offsetof(TDevInfoBlock, SerialNumber) == 56);
static_assert(offsetof(TDevInfoBlock, CollectorVersion) == 60);
static_assert(offsetof(TDevInfoBlock, FirmwareVersion) == 62);

// Answer to "GINF": 68 bytes of 32-bit little-endian integers.
struct TGinfBlock {
  std::int32_t Unused0[4];
  std::int32_t SerialNumber;        // bytes 16-19
  std::int32_t Unused20[3];
  std::int32_t CollectorVersion[2]; // major, minor
  std::int32_t FirmwareVersion[3];  // major, minor, third
  std::int32_t Unused52[4];
};
static_assert(sizeof(TGinfBlock) == 68);
static_assert(offsetof(TGinfBlock, SerialNumber) == 16);
static_assert(offsetof(TGinfBlock, CollectorVersion) == 32);
static_assert(offsetof(TGinfBlock, FirmwareVersion) == 40);

inline constexpr std::uint32_t kDevInfoSize = sizeof(TDevInfoBlock);
inline constexpr std::uint32_t kGinfSize = sizeof(TGinfBlock);
