// Writes the seed corpora of the fuzz targets: conversations that reach each
// answer the link evaluates, and console sessions, in the chunks of
// fuzz/replay_backend.h, and scripts of bulk IN transfers for the usb read
// path. DIRECTORY/answer, DIRECTORY/console and DIRECTORY/usb_read must exist.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/replay_backend.h"
#include "link/device_blocks.h"
#include "link/packet.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using kvl::fuzz::kEchoBlock;
using kvl::fuzz::kFramed;
using kvl::fuzz::kZeroFill;

constexpr std::size_t kFullBlock = 32748;
// The answer fuzz target's image: one full block and 100 bytes, all zero.
constexpr std::size_t kImageRest = 100;
constexpr std::uint8_t kRoadIdent = 0, kRoadGinfRest = 1, kRoadWrite = 2, kRoadRead = 3, kRoadDownload = 4;
constexpr std::uint8_t kRoadLines = 0, kRoadStepping = 1, kRoadRevision = 2, kRoadProbe = 3;
constexpr std::uint8_t kFirmwareTwo = 0x10;
// The answer target's road bit for its small image of 16 bytes.
constexpr std::uint8_t kSmallImage = 0x80;
constexpr std::size_t kSmallImageSize = 16;

struct Chunk {
  std::uint8_t control;
  Bytes body;
};

// A whole answer packet as raw bytes: header, data and its CRC.
Chunk Raw(std::uint8_t cmd, std::uint8_t ans, const Bytes &data) {
  TPacketHeader header{kPacketMagic1, cmd, ans, 0, 0, kPacketMagic2};
  if (!data.empty())
    header.DLEN = static_cast<std::uint32_t>(data.size()) + kPacketCrcSize;
  Bytes packet(sizeof header);
  std::copy_n(reinterpret_cast<const std::uint8_t *>(&header), sizeof header, packet.begin());
  packet.insert(packet.end(), data.begin(), data.end());
  if (!data.empty()) {
    std::uint8_t crc[4];
    StoreLe32(crc, Crc32Update(kCrcStart, data.data(), static_cast<std::uint32_t>(data.size())));
    packet.insert(packet.end(), crc, crc + 4);
  }
  return {kvl::fuzz::kRaw, packet};
}

Chunk Text(const std::string &text) { return {kvl::fuzz::kRaw, Bytes(text.begin(), text.end())}; }

// An answer that the backend frames: the answer code and the data.
Chunk Framed(std::uint8_t ans, const Bytes &data = {}) {
  Bytes body{ans};
  body.insert(body.end(), data.begin(), data.end());
  return {kFramed, body};
}

// A framed block whose number is the request's plus offset, then the data and fill zeros.
Chunk EchoBlock(std::uint8_t ans, std::uint8_t offset, std::size_t fill = 0, const Bytes &data = {}) {
  Bytes body{ans, static_cast<std::uint8_t>(fill), static_cast<std::uint8_t>(fill >> 8)};
  body.insert(body.end(), data.begin(), data.end());
  return {static_cast<std::uint8_t>(kFramed | kEchoBlock | kZeroFill | offset << kvl::fuzz::kEchoOffsetShift), body};
}

// The chunk answers every later request as well.
Chunk Repeat(Chunk chunk) {
  chunk.control |= kvl::fuzz::kRepeat;
  return chunk;
}

// A header announcing dlen bytes, and those bytes, with no CRC among them.
Chunk RawHeader(std::uint8_t cmd, std::uint32_t dlen, const Bytes &rest) {
  TPacketHeader header{kPacketMagic1, cmd, DATA, dlen, 0, kPacketMagic2};
  Bytes packet(sizeof header);
  std::copy_n(reinterpret_cast<const std::uint8_t *>(&header), sizeof header, packet.begin());
  packet.insert(packet.end(), rest.begin(), rest.end());
  return {kvl::fuzz::kRaw, packet};
}

Bytes Block(std::uint32_t number, std::size_t fileBytes) {
  Bytes data(4 + fileBytes, 0);
  StoreLe32(data.data(), number);
  return data;
}

bool SaveBytes(const std::string &directory, const std::string &name, const Bytes &script) {
  const std::string path = directory + "/" + name;
  std::FILE *file = std::fopen(path.c_str(), "wb");
  const bool ok = file && std::fwrite(script.data(), 1, script.size(), file) == script.size();
  return file && std::fclose(file) == 0 && ok;
}

bool Save(const std::string &directory, const std::string &name, std::uint8_t road, const std::vector<Chunk> &chunks) {
  Bytes script{road};
  for (const Chunk &chunk : chunks) {
    script.push_back(static_cast<std::uint8_t>(chunk.body.size()));
    script.push_back(static_cast<std::uint8_t>(chunk.body.size() >> 8));
    script.push_back(chunk.control);
    script.insert(script.end(), chunk.body.begin(), chunk.body.end());
  }
  return SaveBytes(directory, name, script);
}

bool SaveAnswerSeeds(const std::string &dir) {
  const Bytes error{'n', 'o', ' ', 's', 'p', 'a', 'c', 'e', 0};
  Bytes ident(kDevInfoSize, 0);
  const std::string model = "KVL-5140";
  std::copy(model.begin(), model.end(), ident.begin());
  ident[63] = 2; // firmware major
  // The write of the image: ACK of block 0, then of blocks 1, 2 and the empty 3.
  const std::vector<Chunk> write = {EchoBlock(ACK, 0), EchoBlock(ACK, 0), EchoBlock(ACK, 0), EchoBlock(ACK, 0)};
  // The read-back of the image: DATA 1 of a full block, DATA 2 of the rest, the empty DATA 3.
  const std::vector<Chunk> read = {EchoBlock(DATA, 1, kFullBlock), EchoBlock(DATA, 1, kImageRest), EchoBlock(DATA, 1)};
  std::vector<Chunk> download = write;
  download.insert(download.end(), read.begin(), read.end());
  download.push_back(EchoBlock(ACK, 0));
  const Bytes noFile{'n', 'o', ' ', 'f', 'i', 'l', 'e', 0};

  bool ok = Save(dir, "ident", kRoadIdent, {Raw(IDENT, DATA, Bytes(kDevInfoSize, 0x41))});
  ok &= Save(dir, "ident_framed", kRoadIdent, {Framed(DATA, ident)});
  ok &= Save(dir, "ginf_rest", kRoadGinfRest, {Raw(TEXTCMD, DATA, Bytes(68, 2)), Raw(TEXTCMD, ACK, {'O', 'K'})});
  ok &= Save(dir, "ginf_rest_framed", kRoadGinfRest, {Framed(DATA, Bytes(68, 2)), Framed(ACK)});
  ok &= Save(dir, "write", kRoadWrite,
             {Raw(WRQ, ACK, Block(0, 0)), Raw(DATA, ACK, Block(1, 0)), Raw(DATA, ACK, Block(2, 0)),
              Raw(DATA, ACK, Block(3, 0))});
  ok &= Save(dir, "write_framed", kRoadWrite, write);
  ok &= Save(dir, "write_repeated_ack", kRoadWrite,
             {EchoBlock(ACK, 0), EchoBlock(ACK, 0), Framed(ACK, Block(1, 0)), EchoBlock(ACK, 0), EchoBlock(ACK, 0)});
  ok &= Save(dir, "write_error", kRoadWrite, {Raw(WRQ, ACK, Block(0, 0)), Raw(DATA, ERROR, error)});
  ok &= Save(dir, "write_unexpected", kRoadWrite, {Repeat(Framed(DATA))});
  ok &= Save(dir, "write_request_error", kRoadWrite, {Framed(ERROR, noFile)});
  ok &= Save(dir, "write_request_ack_long", kRoadWrite, {Framed(ACK, Bytes(8, 0))});
  ok &= Save(dir, "write_request_ack_block_3", kRoadWrite, {EchoBlock(ACK, 3)});
  ok &= Save(dir, "write_block_ack_long", kRoadWrite, {EchoBlock(ACK, 0), Framed(ACK, Bytes(8, 0))});
  ok &= Save(dir, "write_block_unexpected", kRoadWrite, {EchoBlock(ACK, 0), EchoBlock(0xA7, 0)});
  ok &= Save(dir, "read", kRoadRead,
             {Raw(RRQ, DATA, Block(1, kFullBlock)), Raw(ACK, DATA, Block(2, kImageRest)), Raw(ACK, DATA, Block(3, 0))});
  ok &= Save(dir, "read_framed", kRoadRead, read);
  ok &= Save(dir, "read_mismatch", kRoadRead, {EchoBlock(DATA, 1, kFullBlock), EchoBlock(DATA, 1, 0, {0, 0, 7})});
  ok &= Save(dir, "read_short_block", kRoadRead, {EchoBlock(DATA, 1, kFullBlock), Framed(DATA, {2, 0, 0})});
  ok &= Save(dir, "read_empty_early", kRoadRead, {EchoBlock(DATA, 1, 10), EchoBlock(DATA, 1)});
  ok &= Save(dir, "read_longer", kRoadRead, {EchoBlock(DATA, 1, kFullBlock), EchoBlock(DATA, 1, 2 * kImageRest)});
  ok &= Save(dir, "read_error", kRoadRead, {Raw(RRQ, ERROR, error)});
  ok &= Save(dir, "read_silent", kRoadRead, {});
  ok &= Save(dir, "read_request_block_2", kRoadRead, {EchoBlock(DATA, 2, 10)});
  ok &= Save(dir, "read_request_short", kRoadRead, {Framed(DATA, {1, 0, 0})});
  ok &= Save(dir, "read_request_unexpected", kRoadRead, {EchoBlock(ACK, 1)});
  ok &= Save(dir, "read_repeated_block", kRoadRead,
             {EchoBlock(DATA, 1, 10), EchoBlock(DATA, 0, 10), EchoBlock(DATA, 1, kFullBlock), EchoBlock(DATA, 1)});
  ok &= Save(dir, "read_block_error", kRoadRead, {EchoBlock(DATA, 1, 10), Framed(ERROR, noFile)});
  ok &= Save(dir, "read_block_unexpected", kRoadRead, {EchoBlock(DATA, 1, 10), EchoBlock(ACK, 1)});
  ok &= Save(dir, "no_room_for_crc", kRoadRead, {RawHeader(RRQ, 4, {1, 0, 0, 0})});
  ok &= Save(dir, "download", kRoadDownload, download);
  ok &= Save(dir, "small_write", kRoadWrite | kSmallImage, {EchoBlock(ACK, 0), EchoBlock(ACK, 0), EchoBlock(ACK, 0)});
  ok &= Save(dir, "small_read", kRoadRead | kSmallImage, {EchoBlock(DATA, 1, kSmallImageSize), EchoBlock(DATA, 1)});
  ok &= Save(dir, "small_read_block_1_longer", kRoadRead | kSmallImage, {EchoBlock(DATA, 1, kSmallImageSize + 1)});
  return ok;
}

bool SaveConsoleSeeds(const std::string &dir) {
  const std::string banner = "\x1b[1;32mWelcome\x1b[0m\r\n\r\nboard ready\r\nroot:~> ";
  const std::string stepping = "cat /proc/cpuinfo | grep stepping\r\nstepping\t: 5\r\nroot:~> ";
  const std::string revision = "cat /proc/cpuinfo | grep Rev.\r\nCPU revision\t: Rev. 1.6\r\nroot:~> ";
  // "REST" is answered by a header without data, and the banner follows it.
  Chunk rest = Raw(TEXTCMD, ACK, {});
  rest.body.insert(rest.body.end(), banner.begin(), banner.end());

  bool ok = Save(dir, "lines", kRoadLines, {Text(banner + "more\r\n" + std::string(300, 'x') + "\n")});
  ok &= Save(dir, "lines_partial", kRoadLines, {Text("\x1b[0mpart")});
  ok &= Save(dir, "stepping", kRoadStepping, {Text(""), Text(stepping)});
  ok &= Save(dir, "revision", kRoadRevision, {Text(""), Text(revision)});
  ok &= Save(dir, "revision_one_number", kRoadRevision, {Text(""), Text("echo\nRev. 2\n")});
  ok &= Save(dir, "probe_stepping", kRoadProbe | kFirmwareTwo, {Text(""), rest, Text(stepping)});
  ok &= Save(dir, "probe_revision", kRoadProbe, {Text(""), rest, Text(revision)});
  return ok;
}

// A script of the usb read target: the packet size and the transfer size,
// then operations, each followed by the transfers that it asks for.
class UsbScript {
public:
  // Indices into the target's packet sizes: 64, 512, 3 and 7 bytes.
  static constexpr std::uint8_t kPackets64 = 0, kPackets512 = 1, kPackets3 = 2, kPackets7 = 5;
  enum End : std::uint8_t { kComplete = 0, kTimedOut = 2, kFailed = 3 };
  // As many full packets as the buffer holds; the whole time-out.
  static constexpr std::uint8_t kFill = 255, kWholeTime = 255;

  UsbScript(std::uint8_t packetSize, unsigned transferSize) : bytes_{packetSize} { Word(transferSize); }

  UsbScript &Read(unsigned count, unsigned timeoutMs) { return Op(kRead).Word(count).Word(timeoutMs); }
  UsbScript &Poll(unsigned waitMs) { return Op(kPoll).Word(waitMs); }
  UsbScript &SetTransferSize(unsigned bytes) { return Op(kSetTransferSize).Word(bytes); }
  UsbScript &Clear() { return Op(kClear); }
  // One transfer: full packets, then a last one of lastLength bytes (0: none),
  // taking time 255ths of its time-out.
  UsbScript &Transfer(End end, std::uint8_t full, unsigned lastLength, std::uint8_t time) {
    return Byte(end).Byte(full).Word(lastLength).Byte(time);
  }
  const Bytes &bytes() const { return bytes_; }

private:
  enum Kind : std::uint8_t { kRead, kPoll, kSetTransferSize, kClear };

  UsbScript &Op(Kind kind) { return Byte(kind); }
  UsbScript &Byte(std::uint8_t byte) {
    bytes_.push_back(byte);
    return *this;
  }
  UsbScript &Word(unsigned word) {
    return Byte(static_cast<std::uint8_t>(word)).Byte(static_cast<std::uint8_t>(word >> 8));
  }

  Bytes bytes_;
};

bool SaveUsbReadSeeds(const std::string &dir) {
  using S = UsbScript;
  // Two transfers of 64 packets of 64 bytes, 62 data bytes in each.
  S full(S::kPackets64, 4096);
  full.Read(2 * 64 * 62, 1000).Transfer(S::kComplete, S::kFill, 0, 10).Transfer(S::kComplete, S::kFill, 0, 10);
  // One buffer of 32 packets of 512 bytes, read without a time-out.
  S full512(S::kPackets512, 16384);
  full512.Read(32 * 510, 0).Transfer(S::kComplete, S::kFill, 0, 10);
  // A byte in every transfer, each taking about a millisecond.
  S trickle(S::kPackets64, 4096);
  trickle.Read(16, 100);
  for (int i = 0; i < 16; ++i)
    trickle.Transfer(S::kComplete, 0, 3, 3);
  // A transfer that times out with two packets, then one with a packet and a
  // short one, then silence until the time-out.
  S timedOut(S::kPackets64, 4096);
  timedOut.Read(500, 50).Transfer(S::kTimedOut, 2, 0, S::kWholeTime);
  timedOut.Read(200, 20).Transfer(S::kTimedOut, 1, 10, 100);
  // A failed transfer with data; the next reads find it queued.
  S failed(S::kPackets64, 4096);
  failed.Read(300, 0).Transfer(S::kFailed, 3, 20, 5);
  failed.Read(204, 10).Read(300, 0).Transfer(S::kComplete, 5, 0, 0);
  failed.Read(100, 30).Transfer(S::kFailed, 0, 0, 0);
  // A zero-length packet, a lone status byte, the status bytes only, one
  // data byte; and a poll with the status bytes only.
  S empty(S::kPackets64, 4096);
  empty.Read(3, 40)
      .Transfer(S::kComplete, 0, 0, 0)
      .Transfer(S::kComplete, 0, 1, 0)
      .Transfer(S::kComplete, 0, 2, 10)
      .Transfer(S::kComplete, 0, 3, 0)
      .Transfer(S::kTimedOut, 0, 2, S::kWholeTime);
  empty.Poll(5).Transfer(S::kComplete, 0, 2, S::kWholeTime);
  // Packets of 3 bytes, one data byte each, in a buffer of 6 packets, then
  // of 2.
  S odd3(S::kPackets3, 20);
  odd3.Read(10, 30)
      .Transfer(S::kComplete, S::kFill, 0, 0)
      .Transfer(S::kComplete, 1, 2, 0)
      .Transfer(S::kComplete, 2, 1, 0)
      .Transfer(S::kTimedOut, 0, 0, S::kWholeTime);
  odd3.SetTransferSize(7).Read(4, 0).Transfer(S::kComplete, S::kFill, 0, 0).Transfer(S::kComplete, S::kFill, 0, 0);
  // Packets of 7 bytes, 5 data bytes each, then a short one of 6.
  S odd7(S::kPackets7, 100);
  odd7.Read(100, 50).Transfer(S::kComplete, S::kFill, 0, 1).Transfer(S::kTimedOut, 3, 6, S::kWholeTime);
  // Polls fill the queue, a clear empties it, a smaller buffer and a read.
  S polls(S::kPackets64, 4096);
  polls.Poll(1).Transfer(S::kComplete, 4, 30, 0).Poll(0).Transfer(S::kFailed, 1, 0, 0).Clear();
  polls.Poll(16).Transfer(S::kComplete, 0, 40, 128).SetTransferSize(64).Read(100, 10).Transfer(S::kComplete, 1, 0, 0);

  bool ok = SaveBytes(dir, "full_read", full.bytes());
  ok &= SaveBytes(dir, "full_read_512", full512.bytes());
  ok &= SaveBytes(dir, "trickle", trickle.bytes());
  ok &= SaveBytes(dir, "timed_out_partial", timedOut.bytes());
  ok &= SaveBytes(dir, "failed_with_data", failed.bytes());
  ok &= SaveBytes(dir, "empty_packets", empty.bytes());
  ok &= SaveBytes(dir, "odd_packets_3", odd3.bytes());
  ok &= SaveBytes(dir, "odd_packets_7", odd7.bytes());
  ok &= SaveBytes(dir, "polls_and_clear", polls.bytes());
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const bool answer = SaveAnswerSeeds(dir + "/answer");
  const bool console = SaveConsoleSeeds(dir + "/console");
  const bool usbRead = SaveUsbReadSeeds(dir + "/usb_read");
  return answer && console && usbRead ? 0 : 1;
}
