// Feeds arbitrary bulk IN transfers through the usb road's receive side and
// checks that it invents and loses no byte and keeps to its time-outs. The
// harness builds every transfer packet by packet and records the data bytes
// it put behind each packet's two status bytes; the bytes the reads return,
// then those still queued, must be that record exactly.
//
// The input is read front to back: a header, then operations, each followed
// by the transfers that it asks for, in the order the receiver asks:
//   header     [packet size: index into kPacketSizes][transfer size: word]
//   operation  [kind] then its words (16 bits, little-endian): Read: count
//              and time-out in ms (0: no limit); Poll: wait in ms;
//              SetTransferSize: bytes; Clear: none
//   transfer   [end][full packets][last packet's length: word][time]
//              end: low two bits, 0 or 1 Complete, 2 TimedOut, 3 Failed;
//              full packets: kFillBuffer fills the buffer; last packet: its
//              length modulo the packet size, 0 for none, 1 a lone status
//              byte, 2 the status bytes only; time: the share of the
//              time-out it took in 255ths, or ms for a transfer without one.
// Once the input is spent, a transfer takes its whole time-out and brings
// nothing, or fails at once when it has no time-out (a device that is gone),
// so that every read ends. The data bytes cost no input: they are numbered
// and hashed, so that a lost, repeated or reordered byte shows.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "platform/ftd2xx.h"
#include "platform/time_seam.h"
#include "platform/usb_receiver.h"

namespace {

using kvl::driver::BulkInResult;
using kvl::timing::Milliseconds;
using kvl::timing::TimePoint;

constexpr std::size_t kPacketSizes[] = {64, 512, 3, 4, 5, 7, 8, 13};
constexpr std::size_t kStatusBytes = 2;
constexpr std::uint8_t kStatus[kStatusBytes] = {0x01, 0x60};
constexpr std::uint8_t kFillBuffer = 255;
constexpr unsigned kTimeShares = 255;
// Bounds that keep one input's work small (the usb road's transfers are of
// 64 KiB; what matters here is how they split into packets).
constexpr unsigned kMaxTransferSize = 16384;
constexpr unsigned kMaxReadCount = 16384;

enum Kind : std::uint8_t { kRead, kPoll, kSetTransferSize, kClear, kKinds };
enum End : std::uint8_t { kComplete, kCompleteToo, kTimedOut, kFailed };

void Check(bool holds) {
  if (!holds)
    std::abort();
}

class Input {
public:
  Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

  bool Empty() const { return at_ == size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  unsigned Word() {
    const unsigned low = Byte();
    return low | static_cast<unsigned>(Byte()) << 8;
  }

private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class Harness {
public:
  Harness(Input &input, kvl::timing::VirtualClock &clock, std::size_t packetSize, std::size_t transferSize)
      : input_(input), clock_(clock), packetSize_(packetSize), bufferSize_(BufferSize(transferSize)),
        receiver_([this](std::span<unsigned char> into, unsigned timeoutMs) { return Answer(into, timeoutMs); },
                  packetSize, transferSize) {}

  void Read(DWORD count, ULONG timeoutMs) {
    const std::size_t queued = receiver_.Queued();
    std::optional<TimePoint> deadline;
    if (timeoutMs != 0)
      deadline = kvl::timing::Now() + Milliseconds(timeoutMs);
    Begin(kRead, deadline, 0);
    std::vector<std::uint8_t> buffer(count);
    DWORD got = 0;
    const FT_STATUS status = receiver_.Read(buffer.data(), count, timeoutMs, &got);
    const TimePoint end = kvl::timing::Now();
    Check(status == (op_.failed ? FT_IO_ERROR : FT_OK) && got <= count);
    // A read that finds its count queued asks the chip for nothing.
    Check(queued < count || op_.transfers == 0);
    // Short only when its time is up, and then with all there was. With the
    // virtual clock in whole ms the pause after an empty transfer comes only
    // with at least 1 ms left, so not even it runs past the deadline.
    if (status == FT_OK && got < count)
      Check(deadline && end >= *deadline && receiver_.Queued() == 0);
    Check(!deadline || end <= *deadline);
    Take(std::span(buffer).first(got));
    op_ = {};
  }

  void Poll(unsigned waitMs) {
    Begin(kPoll, std::nullopt, std::max(1U, waitMs));
    const FT_STATUS status = receiver_.Poll(waitMs);
    Check(op_.transfers == 1 && status == (op_.failed ? FT_IO_ERROR : FT_OK));
    Check(receiver_.Queued() == sent_.size() - taken_);
    op_ = {};
  }

  void SetTransferSize(std::size_t bytes) {
    receiver_.SetTransferSize(bytes);
    bufferSize_ = BufferSize(bytes);
    Check(receiver_.Queued() == sent_.size() - taken_);
  }

  void Clear() {
    receiver_.Clear();
    taken_ = sent_.size();
    Check(receiver_.Queued() == 0);
  }

  // Reads out what is still queued; then every byte sent has been returned
  // (or cleared).
  void Drain() {
    Read(static_cast<DWORD>(receiver_.Queued()), 1);
    Check(taken_ == sent_.size());
  }

private:
  // What the current operation allows its transfers.
  struct Op {
    std::optional<Kind> kind;
    std::optional<TimePoint> deadline; // a read's, with a time-out
    unsigned pollLimit = 0;
    int transfers = 0;
    bool failed = false; // its last transfer failed
  };

  // Whole packets, at least one, as the receiver promises.
  std::size_t BufferSize(std::size_t transferSize) const {
    return std::max<std::size_t>(1, transferSize / packetSize_) * packetSize_;
  }

  void Begin(Kind kind, std::optional<TimePoint> deadline, unsigned pollLimit) {
    op_ = {};
    op_.kind = kind;
    op_.deadline = deadline;
    op_.pollLimit = pollLimit;
  }

  void Take(std::span<const std::uint8_t> got) {
    Check(got.size() <= sent_.size() - taken_);
    Check(std::equal(got.begin(), got.end(), sent_.begin() + static_cast<std::ptrdiff_t>(taken_)));
    taken_ += got.size();
    Check(receiver_.Queued() == sent_.size() - taken_);
  }

  // Writes one packet of length bytes at `at`: the status bytes, then data.
  std::size_t Packet(std::span<unsigned char> into, std::size_t at, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
      std::uint8_t byte = i < kStatusBytes ? kStatus[i] : 0;
      if (i >= kStatusBytes) {
        byte = static_cast<std::uint8_t>((++numbered_ * 0x9E3779B1U) >> 24);
        sent_.push_back(byte);
      }
      into[at + i] = byte;
    }
    return at + length;
  }

  BulkInResult Answer(std::span<unsigned char> into, unsigned timeoutMs) {
    const TimePoint now = kvl::timing::Now();
    // Only a read or a poll transfers, a read none after a failed transfer,
    // a poll one; always into whole packets.
    Check(op_.kind && !op_.failed && into.size() == bufferSize_);
    Check(receiver_.Queued() == sent_.size() - taken_);
    if (op_.kind == kPoll)
      Check(op_.transfers == 0 && timeoutMs >= 1 && timeoutMs <= op_.pollLimit);
    // Never 0 (no limit) for a read with a time-out, and never more than it
    // has left, in whole ms rounded up.
    if (op_.deadline)
      Check(timeoutMs >= 1 && timeoutMs <= std::chrono::ceil<Milliseconds>(*op_.deadline - now).count());
    ++op_.transfers;

    if (input_.Empty()) {
      op_.failed = timeoutMs == 0;
      if (op_.failed)
        return {BulkInResult::End::Failed, 0};
      clock_.Advance(Milliseconds(timeoutMs));
      return {BulkInResult::End::TimedOut, 0};
    }
    const auto end = static_cast<End>(input_.Byte() & 3);
    const std::uint8_t full = input_.Byte();
    std::size_t lastLength = input_.Word() % packetSize_;
    const unsigned share = input_.Byte();

    const std::size_t room = into.size() / packetSize_;
    const std::size_t packets = full == kFillBuffer ? room : std::min<std::size_t>(full, room);
    if (packets == room)
      lastLength = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < packets; ++i)
      at = Packet(into, at, packetSize_);
    at = Packet(into, at, lastLength);
    clock_.Advance(Milliseconds(timeoutMs == 0 ? share : timeoutMs * share / kTimeShares));

    op_.failed = end == kFailed;
    switch (end) {
    case kTimedOut:
      return {BulkInResult::End::TimedOut, at};
    case kFailed:
      return {BulkInResult::End::Failed, at};
    default:
      return {BulkInResult::End::Complete, at};
    }
  }

  Input &input_;
  kvl::timing::VirtualClock &clock_;
  const std::size_t packetSize_;
  std::size_t bufferSize_;
  std::vector<std::uint8_t> sent_; // every data byte put into a packet, in order
  std::size_t taken_ = 0;          // of sent_: returned by reads or cleared
  std::uint32_t numbered_ = 0;
  Op op_;
  kvl::driver::UsbReceiver receiver_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  kvl::timing::ScopedVirtualClock clock;
  Input input(data, size);
  const std::size_t packetSize = kPacketSizes[input.Byte() % std::size(kPacketSizes)];
  Harness harness(input, clock.clock(), packetSize, input.Word() % (kMaxTransferSize + 1));
  while (!input.Empty()) {
    switch (input.Byte() % kKinds) {
    case kRead: {
      const DWORD count = input.Word() % (kMaxReadCount + 1);
      harness.Read(count, input.Word());
      break;
    }
    case kPoll:
      harness.Poll(input.Word());
      break;
    case kSetTransferSize:
      harness.SetTransferSize(input.Word() % (kMaxTransferSize + 1));
      break;
    default:
      harness.Clear();
      break;
    }
  }
  harness.Drain();
  return 0;
}
