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

// A script of the usb read target: the packet size and the queue's bound,
// then operations.
class UsbScript {
public:
  // Indices into the target's packet sizes: 64, 512, 3, 4 and 5 bytes.
  static constexpr std::uint8_t kPackets64 = 0, kPackets512 = 1, kPackets3 = 2, kPackets4 = 3, kPackets5 = 4;
  // A bound that no seed's queue reaches.
  static constexpr unsigned kNoBound = 8192;
  enum End : std::uint8_t { kCompleted, kTimedOut, kCancelled, kFailed };

  UsbScript(std::uint8_t packetSize, unsigned maxQueued) : bytes_{packetSize} { Word(maxQueued); }

  UsbScript &Read(unsigned count, unsigned timeoutMs) { return Op(kRead).Word(count).Word(timeoutMs); }
  UsbScript &Clear() { return Op(kClear); }
  UsbScript &DropParked() { return Op(kDropParked); }
  // A transfer that ends now: full packets, then a last one of lastLength
  // bytes (0: none), from the slot-th of the slots at the chip.
  UsbScript &EndNow(End end, std::uint8_t full, unsigned lastLength, std::uint8_t slot = 0) {
    return Op(kEnd).Transfer(end, full, lastLength, slot);
  }
  // The same, delayMs from now, while a read waits.
  UsbScript &EndLater(std::uint8_t delayMs, End end, std::uint8_t full, unsigned lastLength) {
    return Op(kSchedule).Byte(delayMs).Transfer(end, full, lastLength, 0);
  }
  const Bytes &bytes() const { return bytes_; }

private:
  enum Kind : std::uint8_t { kRead, kClear, kDropParked, kEnd, kSchedule };

  UsbScript &Op(Kind kind) { return Byte(kind); }
  UsbScript &Transfer(End end, std::uint8_t full, unsigned lastLength, std::uint8_t slot) {
    return Byte(static_cast<std::uint8_t>(end | slot << 2)).Byte(full).Word(lastLength);
  }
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
  // Two transfers of 4 packets of 64 bytes, 62 data bytes in each; a read
  // of all of them, then one that finds nothing until its time-out.
  S full(S::kPackets64, S::kNoBound);
  full.EndNow(S::kCompleted, 4, 0).EndNow(S::kCompleted, 4, 0).Read(8 * 62, 100).Read(10, 50);
  // Packets of 512 bytes that come while a read without a time-out waits;
  // then such a read that nothing satisfies, which ends as the device goes.
  S full512(S::kPackets512, S::kNoBound);
  full512.EndLater(20, S::kCompleted, 8, 0).Read(8 * 510, 0).Read(1, 0);
  // A time-out with two packets and a short one, a cancel with a packet
  // (dropped, its data kept), a completion with the status bytes only.
  S ends(S::kPackets64, S::kNoBound);
  ends.EndNow(S::kTimedOut, 2, 10).EndNow(S::kCancelled, 1, 0).EndNow(S::kCompleted, 0, 2);
  ends.Read(2 * 62 + 8 + 62, 10);
  // Packets of 3 bytes, one data byte each: an empty transfer, a lone
  // status byte, the status bytes only, full packets and a last one short.
  S splits(S::kPackets3, S::kNoBound);
  splits.EndNow(S::kCompleted, 0, 0).EndNow(S::kCompleted, 0, 1).EndNow(S::kCompleted, 0, 2);
  splits.EndNow(S::kCompleted, 5, 0).EndNow(S::kTimedOut, 2, 1).Read(4, 10).Read(3, 0);
  // A bound of 100: the second and third transfers park, a read below the
  // bound resumes them, another parks and the next read resumes it; after a
  // failure a read that makes room resumes none.
  S park(S::kPackets64, 100);
  park.EndNow(S::kCompleted, 1, 0).EndNow(S::kCompleted, 1, 0, 1).EndNow(S::kTimedOut, 1, 0);
  park.Read(100, 10).EndNow(S::kCompleted, 1, 0).Read(148, 10);
  park.EndNow(S::kCompleted, 2, 0).EndNow(S::kFailed, 0, 0).Read(124, 10);
  // Packets of 4 bytes and a bound of 4: every slot parks, then nothing at
  // the chip can end; a read that stays at the bound resumes none, the one
  // that empties the queue all of them.
  S parkAll(S::kPackets4, 4);
  for (int i = 0; i < 5; ++i)
    parkAll.EndNow(S::kCompleted, 2, 0, static_cast<std::uint8_t>(i));
  parkAll.Read(12, 10).Read(4, 10);
  // A clear resumes the parked slots; forgotten ones are not resumed.
  S clear(S::kPackets64, 64);
  clear.EndNow(S::kCompleted, 2, 0).EndNow(S::kTimedOut, 1, 5).Clear();
  clear.EndNow(S::kCompleted, 2, 0).DropParked().Read(124, 10).EndNow(S::kCompleted, 0, 2);
  // A failure with data: a read whose count is there still gets it, a
  // longer one fails and takes nothing; a later transfer is dropped with
  // its data kept.
  S failed(S::kPackets64, S::kNoBound);
  failed.EndNow(S::kCompleted, 1, 0).EndNow(S::kFailed, 2, 20).Read(100, 10).Read(200, 0);
  failed.Read(104, 0).EndNow(S::kCompleted, 1, 0).Read(62, 0).Read(1, 0);
  // Transfers that end while reads wait: one read gets its count before its
  // time-out, one times out between them with what was left, one without a
  // time-out waits for the third, and one for the failure.
  S scheduled(S::kPackets5, S::kNoBound);
  scheduled.EndLater(5, S::kCompleted, 3, 0).EndLater(15, S::kTimedOut, 0, 4).EndLater(40, S::kCompleted, 2, 0);
  scheduled.EndLater(200, S::kFailed, 1, 0).Read(10, 30).Read(6, 10).Read(6, 0).Read(10, 0).Read(3, 0);

  bool ok = SaveBytes(dir, "full_read", full.bytes());
  ok &= SaveBytes(dir, "full_read_512", full512.bytes());
  ok &= SaveBytes(dir, "end_kinds", ends.bytes());
  ok &= SaveBytes(dir, "packet_splits", splits.bytes());
  ok &= SaveBytes(dir, "park_and_resume", park.bytes());
  ok &= SaveBytes(dir, "park_every_slot", parkAll.bytes());
  ok &= SaveBytes(dir, "clear_and_drop_parked", clear.bytes());
  ok &= SaveBytes(dir, "failed_with_data", failed.bytes());
  ok &= SaveBytes(dir, "ends_during_waits", scheduled.bytes());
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
