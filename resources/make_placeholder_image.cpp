// Writes the placeholder boot image used when the build is not given the real
// one: a deterministic pseudo-random byte stream of the real image's length, so
// that sizes, block counts and progress figures match the real image.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT SIZE\n", argv[0]);
    return 2;
  }
  const long size = std::strtol(argv[2], nullptr, 10);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::uint32_t state = 0x5140CAFEu;
  for (auto &b : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  std::FILE *out = std::fopen(argv[1], "wb");
  if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
