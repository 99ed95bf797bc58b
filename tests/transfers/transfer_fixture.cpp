/*
 * Builds what the transfer tests share: a parser that checks each written packet's framing and
 * CRC, builders for block data and pattern bytes, resource-backed test images, a device side that
 * queues an answer for each write, a lock probe and the fixture that opens the link. Packets the
 * link writes reach ScriptedBackend, which calls DeviceResponder::OnWrite. OnWrite parses the
 * packet into requests, lets script claim it, and otherwise queues the protocol's usual answer for
 * the link's next receive.
 */
#include "tests/transfers/transfer_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include "link/messages.h"
#include "link/packet.h"

namespace kvl::test {

std::uint32_t SentRequest::BlockNumber() const { return data.size() >= 4 ? LoadLe32(data.data()) : 0xFFFFFFFF; }

// cmd comes from byte 2 and the little-endian data length from bytes 4 to 7. cmd is kept even when
// the framing check fails, so a malformed packet is still answered by its command.
SentRequest ParseRequest(const Bytes &wire) {
  SentRequest request;
  if (wire.size() < kPacketHeaderSize)
    return request;
  request.cmd = wire[2];
  const std::uint32_t dlen = LoadLe32(&wire[4]);
  const bool header = wire[0] == 0x69 && wire[1] == 0x58 && wire[3] == 0 && wire[8] == 0 && wire[9] == 0 &&
                      wire[10] == 0x85 && wire[11] == 0x96;
  // The packet must be exactly header plus dlen long, and a non-empty payload must hold more than
  // the trailing CRC.
  const bool length = wire.size() == kPacketHeaderSize + dlen && (dlen == 0 || dlen > kPacketCrcSize);
  if (!header || !length)
    return request;
  if (dlen != 0) {
    // data is filled before the CRC test, so a packet with a bad CRC still shows its bytes but
    // stays not wellFormed.
    request.data.assign(wire.begin() + kPacketHeaderSize, wire.end() - kPacketCrcSize);
    // The run covers the payload together with its stored CRC; a matching CRC brings it to 0.
    if (Crc32Update(kCrcStart, wire.data() + kPacketHeaderSize, dlen) != 0)
      return request;
  }
  request.wellFormed = true;
  return request;
}

Bytes Le32(std::uint32_t value) {
  Bytes bytes(4);
  StoreLe32(bytes.data(), value);
  return bytes;
}

Bytes DataBlock(std::uint32_t block, const Bytes &fileBytes) {
  Bytes data = Le32(block);
  data.insert(data.end(), fileBytes.begin(), fileBytes.end());
  return data;
}

Bytes PatternBytes(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto &byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return bytes;
}

std::string ReadTextFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TestImage::TestImage(Bytes bytes) : bytes_(std::move(bytes)) {
  // Each image gets a fresh name (TEST0, TEST1, …), so images alive at the same time do not share
  // a name.
  static std::atomic<int> counter{0};
  name_ = "TEST" + std::to_string(counter++);
  // entry_ points into name_ and bytes_ and is registered by its address, which is why copying is
  // deleted and the destructor removes that same entry.
  entry_ = resources::Entry{name_.c_str(), kType, bytes_.data(), bytes_.size()};
  resources::AddResource(&entry_);
}

TestImage::~TestImage() { resources::RemoveResource(&entry_); }

DeviceResponder::DeviceResponder(ScriptedBackend &backend) : backend_(backend) {
  // The destructor clears this hook so the backend cannot call into a destroyed responder.
  backend_.onWrite = [this](const Bytes &wire) { OnWrite(wire); };
}

DeviceResponder::~DeviceResponder() { backend_.onWrite = nullptr; }

std::vector<SentRequest> DeviceResponder::DataRequests() const {
  std::vector<SentRequest> blocks;
  for (const SentRequest &request : requests)
    if (request.cmd == DATA)
      blocks.push_back(request);
  return blocks;
}

Bytes DeviceResponder::ReadBlock(std::uint32_t block) const {
  // Block n covers readBlockBytes bytes from (n-1)*readBlockBytes, clamped to the file. With 250
  // bytes and readBlockBytes 100, block 3 gives bytes 200 to 250 and block 4 gives only its
  // number.
  const std::size_t begin = std::min<std::size_t>(std::size_t{block - 1} * readBlockBytes, file.size());
  const std::size_t end = std::min<std::size_t>(begin + readBlockBytes, file.size());
  return DataBlock(block, Bytes(file.begin() + static_cast<std::ptrdiff_t>(begin),
                                file.begin() + static_cast<std::ptrdiff_t>(end)));
}

void DeviceResponder::OnWrite(const Bytes &wire) {
  requests.push_back(ParseRequest(wire));
  const SentRequest &request = requests.back();
  // Nothing pushes to requests before this use, so the reference above stays valid.
  if (script && script(request, requests.size() - 1))
    return;
  switch (request.cmd) {
  case WRQ:
    Answer(WRQ, ACK, Le32(0));
    break;
  case DATA:
    Answer(DATA, ACK, Le32(request.BlockNumber()));
    break;
  case RRQ:
    Answer(RRQ, DATA, ReadBlock(1));
    break;
  case ACK:
    Answer(ACK, DATA, ReadBlock(request.BlockNumber() + 1));
    break;
  default:
    break; // the identification requests are scripted by their tests
  }
}

void ExpectLockFree(TKVL5140Connection &link) {
  // Generous: it bounds a hang, it does not time the link.
  constexpr auto kHangLimit = std::chrono::seconds(20);
  // Shared ownership keeps the promise alive for the detached thread after this function returns.
  auto taken = std::make_shared<std::promise<void>>();
  std::future<void> done = taken->get_future();
  std::thread([&link, taken] {
    { TConnectionLock probe(link); } // released before the test may end
    taken->set_value();
  }).detach();
  if (done.wait_for(kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the connection's lock is still held";
    std::_Exit(EXIT_FAILURE); // the probe thread waits for ever and holds a reference
  }
}

LinkTest::LinkTest() {
  SetMsgLanguage(1);
  link.Open();
  // Drops the calls Open made, so the counts in each test start from zero.
  backend->calls.clear();
}

// Gives the 1-based step on which the link went idle; a run that never idles also gives limit,
// with a failure recorded.
int LinkTest::RunToIdle(int limit) {
  for (int steps = 1; steps <= limit; ++steps) {
    link.Step();
    if (link.IsIdle())
      return steps;
  }
  ADD_FAILURE() << "the link is still busy after " << limit << " steps";
  return limit;
}

} // namespace kvl::test
