// The block-transfer protocol's packet: a 12-byte header, then DLEN bytes of
// data followed by a CRC-32 of the data. All fields are little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>

static_assert(std::endian::native == std::endian::little,
              "packet headers are used in place and need a little-endian host");

struct TPacketHeader {
  std::uint16_t Magic1;   // 0x5869
  std::uint8_t CMD;       // command code; an answer repeats its request's
  std::uint8_t ANS;       // answer code; 0 in requests
  std::uint32_t DLEN;     // data + CRC on the wire; data alone while built or after a receive
  std::uint16_t Reserved; // 0
  std::uint16_t Magic2;   // 0x9685
};
static_assert(sizeof(TPacketHeader) == 12);
static_assert(offsetof(TPacketHeader, Magic1) == 0);
static_assert(offsetof(TPacketHeader, CMD) == 2);
static_assert(offsetof(TPacketHeader, ANS) == 3);
static_assert(offsetof(TPacketHeader, DLEN) == 4);
static_assert(offsetof(TPacketHeader, Reserved) == 8);
static_assert(offsetof(TPacketHeader, Magic2) == 10);

inline constexpr std::uint16_t kPacketMagic1 = 0x5869;
inline constexpr std::uint16_t kPacketMagic2 = 0x9685;

// Command codes (a request's CMD) and answer codes (an answer's ANS). DATA and
// ACK are the same numbers in both roles.
enum TPacketCode : std::uint8_t {
  IDENT = 0x1E,
  WRQ = 0x32,
  RRQ = 0x33,
  DATA = 0x34,
  ACK = 0x35,
  ERROR = 0x36,
  TEXTCMD = 0xFF,
};

inline constexpr std::uint32_t kPacketHeaderSize = sizeof(TPacketHeader);
inline constexpr std::uint32_t kPacketCrcSize = 4;
inline constexpr std::uint32_t kBlockNumberSize = 4;
// Each packet buffer, and so the largest request and the largest answer DLEN.
inline constexpr std::uint32_t kPacketBufferSize = 32768;
// Data bytes of the largest request: the buffer less header and CRC.
inline constexpr std::uint32_t kMaxRequestData = kPacketBufferSize - kPacketHeaderSize - kPacketCrcSize;
// File bytes of a DATA request: its data less the block number; a full block fills the buffer exactly.
inline constexpr std::uint32_t kFileBytesPerBlock = kMaxRequestData - kBlockNumberSize;
static_assert(kFileBytesPerBlock == 32748);

// The register start value of sender and receiver.
inline constexpr std::uint32_t kCrcStart = 0xFFFFFFFF;

// CRC-32/JAMCRC: the reflected table of 0xEDB88320, no preset, no final
// inversion. A receiver running it over data plus stored CRC gets 0.
std::uint32_t Crc32Update(std::uint32_t crc, const void *data, std::uint32_t count);

// The device files, indexed by file type and closed by a null entry.
extern const char *const FileNames[];
unsigned FileCount();

// Little-endian 32-bit block numbers and words inside packet data.
inline std::uint32_t LoadLe32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void StoreLe32(std::uint8_t *p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
  p[2] = static_cast<std::uint8_t>(value >> 16);
  p[3] = static_cast<std::uint8_t>(value >> 24);
}

// Hex dump of count bytes into the trace, 16 a line behind a six-digit offset.
void DumpMemoryBlock(std::FILE *file, const void *bytes, int count);
