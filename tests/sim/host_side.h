// The host's half of the packet format, written out plainly for the
// collector's tests: request packets to feed it and a parser for what it sends
// back. Its CRC is the bitwise form, so that it checks the collector's table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvl::sim::test {

using Bytes = std::vector<std::uint8_t>;

// Reflected CRC-32 polynomial 0xEDB88320 starting from all ones, with no final inversion. It works
// one bit at a time, independent of any table.
inline std::uint32_t BitwiseJamCrc(const Bytes &data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const std::uint8_t b : data) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  return crc;
}

// Least significant byte first: 0x12345678 appends 78 56 34 12.
inline void PutLe32(Bytes &out, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8)
    out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline std::uint32_t GetLe32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The 12-byte header is the magic 0x69 0x58, the command, an answer byte of 0, a little-endian
// DLEN, then 0 0 0x85 0x96. DLEN counts the data plus its 4-byte CRC, and an empty packet has DLEN
// 0 and no CRC, so TextCmd("GINF") is 20 bytes with DLEN 8.
inline Bytes Packet(std::uint8_t cmd, const Bytes &data = {}) {
  Bytes p = {0x69, 0x58, cmd, 0};
  PutLe32(p, data.empty() ? 0 : static_cast<std::uint32_t>(data.size() + 4));
  p.insert(p.end(), {0, 0, 0x85, 0x96});
  p.insert(p.end(), data.begin(), data.end());
  if (!data.empty())
    PutLe32(p, BitwiseJamCrc(data));
  return p;
}

inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// File names travel NUL-ended; a WRQ without the NUL is answered "Malformed request".
inline Bytes Name(std::string_view s) {
  Bytes b = Text(s);
  b.push_back(0);
  return b;
}
// A 32-bit little-endian block number followed by the block's bytes.
inline Bytes Numbered(std::uint32_t block, const Bytes &bytes = {}) {
  Bytes b;
  PutLe32(b, block);
  b.insert(b.end(), bytes.begin(), bytes.end());
  return b;
}

inline Bytes Wrq(std::string_view file) { return Packet(0x32, Name(file)); }
inline Bytes Rrq(std::string_view file) { return Packet(0x33, Name(file)); }
inline Bytes DataBlock(std::uint32_t block, const Bytes &bytes = {}) { return Packet(0x34, Numbered(block, bytes)); }
inline Bytes AckBlock(std::uint32_t block) { return Packet(0x35, Numbered(block)); }
inline Bytes Ident() { return Packet(0x1E); }
inline Bytes TextCmd(std::string_view text) { return Packet(0xFF, Text(text)); }

struct Reply {
  std::uint8_t cmd = 0;
  std::uint8_t ans = 0;
  Bytes data;
  bool crcOk = true;
  // 0xFFFFFFFF marks data too short to hold a number, keeping it apart from block 0.
  std::uint32_t Block() const { return data.size() >= 4 ? GetLe32(data.data()) : 0xFFFFFFFF; }
  Bytes FileBytes() const { return data.size() >= 4 ? Bytes(data.begin() + 4, data.end()) : Bytes{}; }
  // Without a NUL, find returns npos and the whole text is kept.
  std::string TextUpToNul() const {
    std::string s(data.begin(), data.end());
    return s.substr(0, s.find('\0'));
  }
};

// Cuts a byte stream into answer packets; stops (leaving `rest`) at bytes that
// do not form one.
inline std::vector<Reply> ParseAnswers(const Bytes &stream, Bytes *rest = nullptr) {
  std::vector<Reply> answers;
  std::size_t at = 0;
  // Needs a whole header that starts with the magic; anything else stops parsing and is left in
  // rest.
  while (stream.size() - at >= 12 && stream[at] == 0x69 && stream[at + 1] == 0x58) {
    const std::uint32_t dlen = GetLe32(&stream[at + 4]);
    // The payload has not fully arrived, so the packet stays in rest.
    if (stream.size() - at - 12 < dlen)
      break;
    Reply a;
    a.cmd = stream[at + 2];
    a.ans = stream[at + 3];
    if (dlen >= 4) {
      a.data.assign(stream.begin() + static_cast<std::ptrdiff_t>(at + 12),
                    stream.begin() + static_cast<std::ptrdiff_t>(at + 12 + dlen - 4));
      a.crcOk = BitwiseJamCrc(a.data) == GetLe32(&stream[at + 12 + dlen - 4]);
    }
    answers.push_back(std::move(a));
    at += 12 + dlen;
  }
  if (rest)
    *rest = Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end());
  return answers;
}

// Linear congruential bytes taken from bits 16 to 23; the same size and seed always regenerate the
// same contents.
inline Bytes Pattern(std::size_t n, std::uint32_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    b[i] = static_cast<std::uint8_t>(seed >> 16);
  }
  return b;
}

} // namespace kvl::sim::test
