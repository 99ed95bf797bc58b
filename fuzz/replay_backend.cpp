/*
 * Plays a byte script back as the device's side of the link. Each Write hands the bytes it was
 * given to QueueNextChunk, which takes the next chunk, or the repeating one, and appends to queue_
 * either the chunk's raw body or a packet that QueueFramed builds around the request's command
 * code. Read takes from that queue and moves the virtual clock on by the read time-out whenever it
 * comes up short. The other driver calls report success with fixed values. ScopedReplayDevice
 * installs one backend for a scope and reinstalls the previous backend afterwards.
 */
#include "fuzz/replay_backend.h"

#include <algorithm>
#include <span>

#include "link/packet.h"

namespace kvl::fuzz {
namespace {

// The block number that a DATA or ACK request carries, 0 for any other request.
std::uint32_t RequestBlock(const std::vector<std::uint8_t> &request) {
  // A request too short to hold a block number after its header counts as block 0.
  if (request.size() < kPacketHeaderSize + kBlockNumberSize)
    return 0;
  // Byte 2 is taken as the command code, as QueueFramed does for the answer's header.
  const std::uint8_t cmd = request[2];
  return cmd == DATA || cmd == ACK ? LoadLe32(request.data() + kPacketHeaderSize) : 0;
}

void Append(sim::ByteQueue &queue, const std::uint8_t *bytes, std::size_t count) {
  queue.Append(std::span(bytes, count));
}

} // namespace

FT_STATUS ReplayBackend::ListDevices(std::vector<std::string> &descriptions) {
  descriptions = {"KVL-5140 Vibration Analyzer"};
  return FT_OK;
}

FT_STATUS ReplayBackend::OpenByDescription(const char *, FT_HANDLE *handle) {
  *handle = this;
  return FT_OK;
}

FT_STATUS ReplayBackend::SetTimeouts(FT_HANDLE, ULONG readMs, ULONG) {
  readTimeout_ = timing::Milliseconds(readMs);
  return FT_OK;
}

FT_STATUS ReplayBackend::GetModemStatus(FT_HANDLE, ULONG *modemStatus) {
  *modemStatus = 0;
  return FT_OK;
}

FT_STATUS ReplayBackend::GetDeviceInfo(FT_HANDLE, FT_DEVICE *type, DWORD *id, std::string &, std::string &) {
  *type = FT_DEVICE_232H;
  *id = 0;
  return FT_OK;
}

FT_STATUS ReplayBackend::Purge(FT_HANDLE, ULONG mask) {
  if (mask & FT_PURGE_RX)
    queue_.Clear();
  return FT_OK;
}

FT_STATUS ReplayBackend::Read(FT_HANDLE, void *buffer, DWORD count, DWORD *bytesRead) {
  const auto n = static_cast<DWORD>(queue_.Take(std::span(static_cast<std::uint8_t *>(buffer), count)));
  // A short read costs its whole time-out at once, so a link waiting for bytes that never come
  // reaches its deadline without any real wait.
  if (n < count)
    clock_.Advance(readTimeout_);
  *bytesRead = n;
  return FT_OK;
}

FT_STATUS ReplayBackend::Write(FT_HANDLE, const void *buffer, DWORD count, DWORD *bytesWritten) {
  *bytesWritten = count;
  const auto *bytes = static_cast<const std::uint8_t *>(buffer);
  // Every write uses up one chunk, whatever it contains.
  QueueNextChunk(std::vector<std::uint8_t>(bytes, bytes + count));
  return FT_OK;
}

FT_STATUS ReplayBackend::GetStatus(FT_HANDLE, DWORD *rxQueue, DWORD *txQueue, DWORD *eventStatus) {
  *rxQueue = static_cast<DWORD>(queue_.Size());
  *txQueue = 0;
  *eventStatus = 0;
  return FT_OK;
}

void ReplayBackend::QueueNextChunk(const std::vector<std::uint8_t> &request) {
  // Once a kRepeat chunk has been taken, offset_ stops moving and that same chunk answers every
  // later request.
  if (repeating_) {
    QueueChunk(repeated_, request);
    return;
  }
  // With fewer than three bytes left there is no whole chunk header, so the script counts as spent
  // and the request gets no answer.
  if (offset_ + 3 > size_) {
    offset_ = size_;
    return;
  }
  const std::size_t at = offset_;
  const std::size_t length = data_[at] | static_cast<std::size_t>(data_[at + 1]) << 8;
  // A length that runs past the end is cut short: at 10, size_ 20 and length 100 give a 7-byte
  // body, and offset_ becomes 20.
  offset_ = at + 3 + std::min(length, size_ - at - 3);
  repeating_ = (data_[at + 2] & kRepeat) != 0;
  repeated_ = at;
  QueueChunk(at, request);
}

// Queues the answer of the chunk at offset at, which lies within the script.
void ReplayBackend::QueueChunk(std::size_t at, const std::vector<std::uint8_t> &request) {
  const std::size_t length = data_[at] | static_cast<std::size_t>(data_[at + 1]) << 8;
  const std::uint8_t control = data_[at + 2];
  const std::uint8_t *body = data_ + at + 3;
  const std::size_t n = std::min(length, size_ - at - 3);
  if (control & kFramed)
    QueueFramed(control, body, n, request);
  else
    Append(queue_, body, n);
}

void ReplayBackend::QueueFramed(std::uint8_t control, const std::uint8_t *body, std::size_t length,
                                const std::vector<std::uint8_t> &request) {
  std::size_t at = 0;
  // An empty body gives answer code 0.
  const std::uint8_t ans = at < length ? body[at++] : 0;
  std::size_t fill = 0;
  if (control & kZeroFill) {
    // The fill count is stored low byte first; if the body ends early, the missing bytes count as
    // 0.
    for (int shift = 0; shift < 16 && at < length; shift += 8)
      fill |= static_cast<std::size_t>(body[at++]) << shift;
  }
  std::vector<std::uint8_t> data;
  if (control & kEchoBlock) {
    data.resize(kBlockNumberSize);
    // The offset is the control byte's high nibble. A request with no block number plus offset 1
    // is answered with block 1, and ACK 1 plus offset 1 with block 2.
    StoreLe32(data.data(), RequestBlock(request) + (control >> kEchoOffsetShift));
  }
  data.insert(data.end(), body + at, body + length);
  data.resize(data.size() + fill, 0);

  // A request of two bytes or fewer is answered with command code 0.
  TPacketHeader header{kPacketMagic1, request.size() > 2 ? request[2] : std::uint8_t{0}, ans, 0, 0, kPacketMagic2};
  if (!data.empty())
    header.DLEN = static_cast<std::uint32_t>(data.size()) + kPacketCrcSize;
  Append(queue_, reinterpret_cast<const std::uint8_t *>(&header), sizeof header);
  // The link refuses an oversize answer by its header and purges the rest
  // unread, so its data and CRC need not be made.
  if (header.DLEN > kPacketBufferSize)
    return;
  Append(queue_, data.data(), data.size());
  if (!data.empty()) {
    std::uint8_t crc[kPacketCrcSize];
    // The CRC covers the data only, not the header.
    StoreLe32(crc, Crc32Update(kCrcStart, data.data(), static_cast<std::uint32_t>(data.size())));
    Append(queue_, crc, sizeof crc);
  }
}

ScopedReplayDevice::ScopedReplayDevice(const std::uint8_t *data, std::size_t size) {
  auto device = std::make_unique<ReplayBackend>(data, size, clock_.clock());
  device_ = device.get();
  // device_ does not own the backend: the driver holds it until the destructor reinstalls
  // previous_.
  previous_ = driver::InstallBackend(std::move(device));
}

ScopedReplayDevice::~ScopedReplayDevice() { driver::InstallBackend(std::move(previous_)); }

} // namespace kvl::fuzz
