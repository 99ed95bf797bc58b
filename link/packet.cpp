/*
 * Builds the CRC lookup table at compile time and folds bytes through it one at a time, names the
 * device files, and writes hex dumps into the trace.
 */
#include "link/packet.h"

#include <array>

namespace {

// The standard reflected CRC-32 table of polynomial 0xEDB88320.
constexpr std::uint32_t kCrcPolynomial = 0xEDB88320;

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < table.size(); ++n) {
    std::uint32_t c = n;
    // Eight shift steps per entry: a set low bit shifts out and the polynomial is xored in, so
    // table[n] is the register change for byte n.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? kCrcPolynomial ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();
// One known entry is pinned, so any change to the generator fails to compile.
static_assert(kCrcTable[1] == 0x77073096);

constexpr int kDumpBytesPerLine = 16;

} // namespace

std::uint32_t Crc32Update(std::uint32_t crc, const void *data, std::uint32_t count) {
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  // The caller supplies the register, so calls can be chained over data split into pieces.
  for (std::uint32_t i = 0; i < count; ++i) crc = (crc >> 8) ^ kCrcTable[(crc ^ bytes[i]) & 0xFF];
  return crc;
}

const char *const FileNames[] = {"kernel", "dev_info", "dev_caliber", "sensor0", "sensor1", "swap", nullptr};

unsigned FileCount() {
  unsigned count = 0;
  while (FileNames[count] != nullptr) ++count;
  return count;
}

void DumpMemoryBlock(std::FILE *file, const void *bytes, int count) {
  const auto *p = static_cast<const std::uint8_t *>(bytes);
  std::fputs("\nDump memory block:\n", file);
  for (int offset = 0; offset < count; offset += kDumpBytesPerLine) {
    std::fprintf(file, "%06X: ", static_cast<unsigned>(offset));
    // The inner bound shortens the last line when count is not a multiple of 16; a count of 0 or
    // less prints the heading alone.
    for (int i = offset; i < count && i < offset + kDumpBytesPerLine; ++i)
      std::fprintf(file, " %02X", static_cast<unsigned>(p[i]));
    std::fputs("\n", file);
  }
}
