/*
 * Checks the link layer's packet helpers: the CRC-32 routine (its check value, chaining across
 * calls and zero residue), the raw byte layout of TPacketHeader, the file-name table, and the
 * exact text of the memory dump. The dump goes to a temporary file and is read back, so its output
 * can be compared character for character.
 */
#include "link/packet.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr char kCheckInput[] = "123456789";
constexpr std::uint32_t kCheckInputSize = 9;
// This is the expected CRC of the nine ASCII digits when the routine starts from kCrcStart. The
// tests below build on it.
constexpr std::uint32_t kJamCrcCheck = 0x340BC6D9;

TEST(Crc32, CheckValue) {
  EXPECT_EQ(Crc32Update(kCrcStart, kCheckInput, kCheckInputSize), kJamCrcCheck);
}

TEST(Crc32, CountZeroLeavesRegister) {
  // With a count of zero, the register must come back unchanged, whatever value it holds.
  EXPECT_EQ(Crc32Update(0x12345678, kCheckInput, 0), 0x12345678u);
}

TEST(Crc32, RunsOnAcrossCalls) {
  // Splitting the input 4 + 5 must give the same result as one call. So the returned register
  // carries all the state between calls.
  const std::uint32_t head = Crc32Update(kCrcStart, kCheckInput, 4);
  EXPECT_EQ(Crc32Update(head, kCheckInput + 4, 5), kJamCrcCheck);
}

TEST(Crc32, ReceiverResidueIsZeroAndEveryBitFlipShows) {
  std::array<std::uint8_t, kCheckInputSize + kPacketCrcSize> packet{};
  std::memcpy(packet.data(), kCheckInput, kCheckInputSize);
  // The CRC is stored after the data, least significant byte first. Running the CRC over the data
  // plus the stored CRC then leaves 0, a residue a receiver can test.
  StoreLe32(packet.data() + kCheckInputSize, Crc32Update(kCrcStart, packet.data(), kCheckInputSize));
  const std::array<std::uint8_t, 4> stored = {0xD9, 0xC6, 0x0B, 0x34};
  EXPECT_EQ(std::memcmp(packet.data() + kCheckInputSize, stored.data(), 4), 0);
  EXPECT_EQ(LoadLe32(packet.data() + kCheckInputSize), kJamCrcCheck);
  EXPECT_EQ(Crc32Update(kCrcStart, packet.data(), packet.size()), 0u);

  // Flips each of the 13 × 8 = 104 bits on its own. Every flip must leave a nonzero residue.
  for (std::size_t byte = 0; byte < packet.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      auto changed = packet;
      changed[byte] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_NE(Crc32Update(kCrcStart, changed.data(), changed.size()), 0u) << byte << ":" << bit;
    }
  }
}

TEST(PacketHeader, IdentRequestBytes) {
  // The header is copied raw, so this pins the field order, the field sizes and the 12-byte total.
  const TPacketHeader ident{kPacketMagic1, IDENT, 0, 0, 0, kPacketMagic2};
  const std::array<std::uint8_t, 12> expected = {0x69, 0x58, 0x1E, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x85, 0x96};
  std::array<std::uint8_t, sizeof(TPacketHeader)> bytes{};
  std::memcpy(bytes.data(), &ident, sizeof ident);
  EXPECT_EQ(bytes, expected);
}

TEST(PacketHeader, LengthIsLittleEndian) {
  const TPacketHeader h{kPacketMagic1, DATA, ACK, 0x01020304, 0, kPacketMagic2};
  std::array<std::uint8_t, sizeof(TPacketHeader)> bytes{};
  std::memcpy(bytes.data(), &h, sizeof h);
  EXPECT_EQ(bytes[2], 0x34);
  EXPECT_EQ(bytes[3], 0x35);
  EXPECT_EQ(LoadLe32(bytes.data() + 4), 0x01020304u);
  EXPECT_EQ(bytes[4], 0x04);
}

TEST(FileNamesTable, SixNamesThenNull) {
  const char *const expected[] = {"kernel", "dev_info", "dev_caliber", "sensor0", "sensor1", "swap"};
  ASSERT_EQ(FileCount(), 6u);
  for (unsigned i = 0; i < 6; ++i) EXPECT_STREQ(FileNames[i], expected[i]) << i;
  // The table ends with a null after the six counted names.
  EXPECT_EQ(FileNames[6], nullptr);
}

std::string DumpToText(const std::vector<std::uint8_t> &bytes) {
  // fclose, run by the unique_ptr, closes the temporary file and removes it.
  const std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::tmpfile(), &std::fclose);
  if (!file) return "<no tmpfile>";
  DumpMemoryBlock(file.get(), bytes.data(), static_cast<int>(bytes.size()));
  // After writing, the position is at the end, so it must go back before reading.
  std::rewind(file.get());
  std::string text;
  for (int c = std::fgetc(file.get()); c != EOF; c = std::fgetc(file.get())) text += static_cast<char>(c);
  return text;
}

TEST(Dump, Format) {
  std::vector<std::uint8_t> sixteen(16);
  for (std::size_t i = 0; i < sixteen.size(); ++i) sixteen[i] = static_cast<std::uint8_t>(i);
  sixteen[3] = 0xAB;
  sixteen[15] = 0x7F;
  std::vector<std::uint8_t> seventeen = sixteen;
  seventeen.push_back(0xFF);

  const std::string title = "\nDump memory block:\n";
  const std::string line0 = "000000:  00 01 02 AB 04 05 06 07 08 09 0A 0B 0C 0D 0E 7F\n";
  struct Case {
    std::vector<std::uint8_t> Bytes;
    std::string Text;
  };
  // Empty input prints only the title. Sixteen bytes fill one line, and the seventeenth starts a
  // new line at offset 000010 (hex 16).
  const Case cases[] = {
      {{}, title},
      {sixteen, title + line0},
      {seventeen, title + line0 + "000010:  FF\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(DumpToText(c.Bytes), c.Text) << c.Bytes.size();
}

} // namespace
