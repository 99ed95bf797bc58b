// Writes the fuzz target's seed corpus: valid conversations for each road.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "link/packet.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Answer(std::uint8_t cmd, std::uint8_t ans, const Bytes &data) {
  TPacketHeader header{kPacketMagic1, cmd, ans, 0, 0, kPacketMagic2};
  Bytes packet(sizeof header);
  if (!data.empty())
    header.DLEN = static_cast<std::uint32_t>(data.size()) + kPacketCrcSize;
  std::copy_n(reinterpret_cast<const std::uint8_t *>(&header), sizeof header, packet.begin());
  packet.insert(packet.end(), data.begin(), data.end());
  if (!data.empty()) {
    std::uint8_t crc[4];
    StoreLe32(crc, Crc32Update(kCrcStart, data.data(), static_cast<std::uint32_t>(data.size())));
    packet.insert(packet.end(), crc, crc + 4);
  }
  return packet;
}

Bytes Block(std::uint32_t number, std::size_t fileBytes) {
  Bytes data(4 + fileBytes, 0);
  StoreLe32(data.data(), number);
  return data;
}

void AddChunk(Bytes &script, const Bytes &chunk) {
  script.push_back(static_cast<std::uint8_t>(chunk.size()));
  script.push_back(static_cast<std::uint8_t>(chunk.size() >> 8));
  script.insert(script.end(), chunk.begin(), chunk.end());
}

bool Save(const std::string &directory, const std::string &name, std::uint8_t road,
          const std::vector<Bytes> &chunks) {
  Bytes script{road};
  for (const Bytes &chunk : chunks)
    AddChunk(script, chunk);
  const std::string path = directory + "/" + name;
  std::FILE *file = std::fopen(path.c_str(), "wb");
  const bool ok = file && std::fwrite(script.data(), 1, script.size(), file) == script.size();
  return file && std::fclose(file) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const Bytes error{'n', 'o', ' ', 's', 'p', 'a', 'c', 'e', 0};
  bool ok = Save(dir, "ident", 0, {Answer(IDENT, DATA, Bytes(8690, 0x41))});
  ok &= Save(dir, "ginf_rest", 1, {Answer(TEXTCMD, DATA, Bytes(68, 2)), Answer(TEXTCMD, ACK, {'O', 'K'})});
  ok &= Save(dir, "write", 2,
             {Answer(WRQ, ACK, Block(0, 0)), Answer(DATA, ACK, Block(1, 0)), Answer(DATA, ACK, Block(2, 0)),
              Answer(DATA, ACK, Block(3, 0))});
  ok &= Save(dir, "write_error", 2, {Answer(WRQ, ACK, Block(0, 0)), Answer(DATA, ERROR, error)});
  ok &= Save(dir, "read", 3,
             {Answer(RRQ, DATA, Block(1, 32748)), Answer(ACK, DATA, Block(2, 100)), Answer(ACK, DATA, Block(3, 0))});
  ok &= Save(dir, "read_error", 3, {Answer(RRQ, ERROR, error)});
  return ok ? 0 : 1;
}
