// The collector's side of the packet format: its own CRC, the encoding of
// answer packets and an incremental reader of the host's request packets.
// Written from the device's point of view and independent of the host's code,
// so that a fault on either side shows up as a failed exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/time_seam.h"
#include "sim/byte_queue.h"

namespace kvl::sim {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kCrcSize = 4;
inline constexpr std::uint16_t kMagic1 = 0x5869;
inline constexpr std::uint16_t kMagic2 = 0x9685;
// Largest DLEN the collector sends or takes: the size of the host's packet buffers.
inline constexpr std::uint32_t kMaxDlen = 32768;
// The smallest nonzero DLEN: one data byte and the CRC.
inline constexpr std::uint32_t kMinDlen = 5;
// File bytes the collector puts into one read-back DATA block. The host would
// take up to 32760, but the collector sends what the host sends: full blocks
// of the same size on both ways.
inline constexpr std::uint32_t kFileBytesPerBlock = 32748;
// A request whose bytes stop arriving is forgotten after this gap, as a device
// forgets half a frame; it is below the host's 1000 ms answer time-out, so the
// host's next attempt is read from its first byte.
inline constexpr timing::Milliseconds kPartialRequestLifetime{500};

// CRC-32/JAMCRC over count bytes, continuing the register crc (start 0xFFFFFFFF).
std::uint32_t Crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes);
inline constexpr std::uint32_t kCrcStart = 0xFFFFFFFF;

std::uint32_t LoadLe32(std::span<const std::uint8_t> bytes);
void AppendLe32(std::vector<std::uint8_t> &out, std::uint32_t value);

// One request as the collector received it, its CRC checked and removed.
struct Request {
  std::uint8_t command = 0;
  std::vector<std::uint8_t> data;
};

// Appends an answer packet: header, data and CRC (DLEN 0 and no CRC when the
// data is empty). With corruptCrc the stored CRC has its lowest bit flipped.
void AppendAnswer(ByteQueue &out, std::uint8_t command, std::uint8_t answer, std::span<const std::uint8_t> data,
                  bool corruptCrc = false);

// Cuts the host's byte stream into requests. Bytes that cannot start a header
// are skipped one at a time until a header fits; a header with a bad magic,
// reserved word or length is skipped the same way; a packet whose CRC fails is
// dropped whole. None of these is answered.
class RequestReader {
public:
  // Takes bytes from in until one request is complete or in is used up;
  // returns the number of bytes taken. now is when the bytes arrived.
  std::size_t Feed(std::span<const std::uint8_t> in, timing::TimePoint now);
  // The request that the last Feed completed, once.
  std::optional<Request> TakeRequest();

  std::size_t SkippedBytes() const { return skippedBytes_; }
  std::size_t BadCrcPackets() const { return badCrcPackets_; }
  std::size_t AbandonedRequests() const { return abandoned_; }

private:
  void FeedHeaderByte(std::uint8_t byte);
  void Resynchronise();
  bool HeaderPrefixValid() const;
  void FinishPacket();

  std::vector<std::uint8_t> header_;
  std::vector<std::uint8_t> body_; // data and CRC
  std::uint32_t dlen_ = 0;
  bool inBody_ = false;
  std::optional<Request> ready_;
  std::optional<timing::TimePoint> lastByte_;
  std::size_t skippedBytes_ = 0;
  std::size_t badCrcPackets_ = 0;
  std::size_t abandoned_ = 0;
};

} // namespace kvl::sim
