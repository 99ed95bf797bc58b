/*
 * Frames packets for the simulated link. A packet is a fixed header (first magic, command, answer,
 * data length, two reserved zero bytes, second magic). When the length is nonzero, a body follows
 * holding data plus a little-endian CRC. AppendAnswer writes such packets into a ByteQueue.
 * RequestReader takes bytes in any pieces, hunts for a valid header, and drops junk byte by byte.
 * It checks the body's CRC and holds one finished request until TakeRequest. Feed stops at a
 * finished request, so the caller must take it and then feed the bytes that were not used.
 */
#include "sim/wire.h"

#include <algorithm>
#include <array>

namespace kvl::sim {
namespace {

constexpr std::uint32_t kReflectedPolynomial = 0xEDB88320;

// Evaluated at compile time: each entry is its byte value put through eight shift-and-XOR rounds
// with the polynomial.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit)
      c = (c & 1) ? (c >> 1) ^ kReflectedPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// Header offsets of the fields the collector looks at.
constexpr std::size_t kOffMagic1 = 0;
constexpr std::size_t kOffCommand = 2;
constexpr std::size_t kOffDlen = 4;
constexpr std::size_t kOffReserved = 8;
constexpr std::size_t kOffMagic2 = 10;

void AppendLe16(std::vector<std::uint8_t> &out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

} // namespace

// The caller supplies the starting value and no final XOR is applied, so runs can be chained
// across several spans.
std::uint32_t Crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes)
    crc = (crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF];
  return crc;
}

// Reads the first four bytes, least significant first: {01, 02, 03, 04} gives 0x04030201. The span
// must hold at least four bytes.
std::uint32_t LoadLe32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void AppendLe32(std::vector<std::uint8_t> &out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void AppendAnswer(ByteQueue &out, std::uint8_t command, std::uint8_t answer, std::span<const std::uint8_t> data,
                  bool corruptCrc) {
  std::vector<std::uint8_t> packet;
  packet.reserve(kHeaderSize + data.size() + kCrcSize);
  AppendLe16(packet, kMagic1);
  packet.push_back(command);
  packet.push_back(answer);
  // The length counts the CRC as well: 5 data bytes give 9. Empty data gives 0 and no CRC at all.
  AppendLe32(packet, data.empty() ? 0 : static_cast<std::uint32_t>(data.size() + kCrcSize));
  AppendLe16(packet, 0);
  AppendLe16(packet, kMagic2);
  if (!data.empty()) {
    packet.insert(packet.end(), data.begin(), data.end());
    // Flipping the lowest bit is enough to make the reader's residue check fail.
    const std::uint32_t crc = Crc32(kCrcStart, data) ^ (corruptCrc ? 1u : 0u);
    AppendLe32(packet, crc);
  }
  out.Append(packet);
}

// Returns how many bytes were consumed. It may consume fewer than were given, when a request
// completes part way through.
std::size_t RequestReader::Feed(std::span<const std::uint8_t> in, timing::TimePoint now) {
  const bool partial = inBody_ || !header_.empty();
  // A partial request left idle longer than its lifetime is dropped and counted, so bytes arriving
  // later start a new header.
  if (partial && lastByte_ && now - *lastByte_ > kPartialRequestLifetime) {
    header_.clear();
    body_.clear();
    inBody_ = false;
    ++abandoned_;
  }
  std::size_t used = 0;
  // Stops once a request is ready, since only one request can be held at a time.
  while (used < in.size() && !ready_) {
    if (!inBody_) {
      FeedHeaderByte(in[used++]);
      continue;
    }
    // Takes no more body than the header's length asks for; the bytes after that stay for the next
    // packet.
    const std::size_t n = std::min<std::size_t>(dlen_ - body_.size(), in.size() - used);
    body_.insert(body_.end(), in.begin() + static_cast<std::ptrdiff_t>(used),
                 in.begin() + static_cast<std::ptrdiff_t>(used + n));
    used += n;
    if (body_.size() == dlen_)
      FinishPacket();
  }
  // Only consumed bytes renew the idle clock.
  if (used != 0)
    lastByte_ = now;
  return used;
}

// Moving from an optional leaves it engaged, so the explicit reset is what empties it for the next
// request.
std::optional<Request> RequestReader::TakeRequest() {
  std::optional<Request> request = std::move(ready_);
  ready_.reset();
  return request;
}

void RequestReader::FeedHeaderByte(std::uint8_t byte) {
  header_.push_back(byte);
  if (!HeaderPrefixValid()) {
    Resynchronise();
    return;
  }
  if (header_.size() < kHeaderSize)
    return;
  // The length has already passed the range check in HeaderPrefixValid.
  dlen_ = LoadLe32(std::span(header_).subspan(kOffDlen, 4));
  if (dlen_ == 0) {
    // A request without a body has no CRC and is ready at once; inBody_ stays false.
    ready_ = Request{header_[kOffCommand], {}};
    header_.clear();
    return;
  }
  inBody_ = true;
  body_.clear();
  body_.reserve(dlen_);
}

// Whether the bytes gathered so far can still begin a valid request header.
bool RequestReader::HeaderPrefixValid() const {
  // A position not yet received counts as matching, so a short prefix passes as long as everything
  // that has arrived fits.
  const std::size_t n = header_.size();
  const auto is = [&](std::size_t at, std::uint8_t value) { return n <= at || header_[at] == value; };
  if (!is(kOffMagic1, kMagic1 & 0xFF) || !is(kOffMagic1 + 1, kMagic1 >> 8))
    return false;
  if (n >= kOffDlen + 4) {
    const std::uint32_t dlen = LoadLe32(std::span(header_).subspan(kOffDlen, 4));
    // Checked only once all four length bytes are in; zero is allowed as a bodiless request.
    if (dlen != 0 && (dlen < kMinDlen || dlen > kMaxDlen))
      return false;
  }
  return is(kOffReserved, 0) && is(kOffReserved + 1, 0) && is(kOffMagic2, kMagic2 & 0xFF) &&
         is(kOffMagic2 + 1, kMagic2 >> 8);
}

// Drops the first byte, then every further one until the rest could start a header.
void RequestReader::Resynchronise() {
  // Always drops at least one byte, then keeps dropping until the rest is empty or could begin a
  // header. Each dropped byte is counted.
  do {
    header_.erase(header_.begin());
    ++skippedBytes_;
  } while (!header_.empty() && !HeaderPrefixValid());
}

void RequestReader::FinishPacket() {
  // Run over data and stored CRC, this CRC leaves 0 for an intact packet.
  if (Crc32(kCrcStart, body_) == 0) {
    body_.resize(body_.size() - kCrcSize);
    ready_ = Request{header_[kOffCommand], std::move(body_)};
  } else {
    // A corrupt packet is only counted; the reader then looks for a fresh header.
    ++badCrcPackets_;
  }
  header_.clear();
  body_.clear();
  inBody_ = false;
}

} // namespace kvl::sim
