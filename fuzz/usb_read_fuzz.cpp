// Hands the usb road's receive side bulk IN transfers that end in any order
// of status, at once or while a read waits, and checks that it invents and
// loses no byte, answers every ended transfer rightly, gives parked
// transfers back once there is room and keeps to its time-outs. The harness
// builds every transfer packet by packet and records the data bytes it put
// behind each packet's two status bytes; the bytes the reads return, then
// those a clear threw away, then those still queued, must be that record
// exactly.
//
// The input is read front to back: a header, then operations:
//   header     [packet size: index into kPacketSizes][queue bound: word]
//   operation  [kind] then its bytes (words are 16 bits, little-endian):
//              Read: count and time-out in ms (0: no limit), words;
//              Clear, DropParked: none; End: a transfer that ends now;
//              Schedule: [delay in ms] then a transfer that ends that much
//              later, while a read waits
//   transfer   [end and slot][full packets][last packet's length: word]
//              end and slot: the low two bits Completed, TimedOut,
//              Cancelled or Failed, the rest which of the slots at the chip
//              it came from; last packet: its length modulo the packet
//              size, 0 for none, 1 a lone status byte, 2 the status bytes
//              only.
// Time passes only while a read waits, a millisecond at a time; the clock's
// step observer hands the scheduled transfers on as their time comes, as
// the event thread would. A read without a time-out that nothing scheduled
// can satisfy finds the device gone (the receiver fails) once the schedule
// is spent, so that every read ends. The data bytes cost no input: they are
// numbered and hashed, so that a lost, repeated or reordered byte shows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/ftd2xx.h"
#include "platform/time_seam.h"
#include "platform/usb/usb_receiver.h"

namespace {

using kvl::driver::UsbReceiver;
using kvl::timing::Milliseconds;
using kvl::timing::TimePoint;

constexpr std::size_t kPacketSizes[] = {64, 512, 3, 4, 5, 7, 8, 13};
constexpr std::size_t kStatusBytes = 2;
constexpr std::uint8_t kStatus[kStatusBytes] = {0x01, 0x60};
constexpr UsbReceiver::End kEnds[] = {UsbReceiver::End::Completed, UsbReceiver::End::TimedOut,
                                      UsbReceiver::End::Cancelled, UsbReceiver::End::Failed};
// Few slots, so that all of them can be parked at once.
constexpr std::size_t kSlots = 4;
// Bounds that keep one input's work small (the usb road's transfers and
// queue are far larger; what matters here is how transfers split into
// packets and where the bound falls among them). Every millisecond of a
// wait is a step of the clock.
constexpr unsigned kMaxTransferBytes = 4096;
constexpr unsigned kMaxQueued = 8192;
constexpr unsigned kMaxReadCount = 16384;
constexpr unsigned kMaxTimeoutMs = 1000;

enum Kind : std::uint8_t { kRead, kClear, kDropParked, kEnd, kSchedule, kKinds };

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

// One transfer's end as the input tells it.
struct Transfer {
  UsbReceiver::End end;
  unsigned slot; // picks one of the slots at the chip
  unsigned full;
  unsigned lastLength;
};

Transfer ReadTransfer(Input &input) {
  const std::uint8_t endAndSlot = input.Byte();
  const unsigned full = input.Byte();
  return {kEnds[endAndSlot & 3], static_cast<unsigned>(endAndSlot >> 2), full, input.Word()};
}

class Harness {
public:
  Harness(kvl::timing::VirtualClock &clock, std::size_t packetSize, std::size_t maxQueued)
      : clock_(clock), packetSize_(packetSize), maxQueued_(maxQueued), receiver_(packetSize, maxQueued) {
    receiver_.SetResume([this](std::vector<std::size_t> slots) {
      // Called outside the receiver's lock: asking it again must not block.
      DWORD queued = 0;
      receiver_.Queued(&queued);
      resumed_.insert(resumed_.end(), slots.begin(), slots.end());
    });
    clock_.SetStepObserver([this] { Step(); });
  }
  ~Harness() { clock_.SetStepObserver(nullptr); }
  Harness(const Harness &) = delete;
  Harness &operator=(const Harness &) = delete;

  void Read(DWORD count, ULONG timeoutMs) {
    const TimePoint start = kvl::timing::Now();
    count_ = count;
    deadline_.reset();
    if (timeoutMs != 0)
      deadline_ = start + Milliseconds(timeoutMs);
    readyAt_.reset();
    if (Ready())
      readyAt_ = start;
    // Exactly count bytes, so that a write past them shows.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(count);
    DWORD got = 0;
    const FT_STATUS status = receiver_.Read(buffer.get(), count, timeoutMs, &got);
    const TimePoint end = kvl::timing::Now();
    // Back as soon as its count came or reading failed, else at its
    // deadline; one without a deadline always ends the first way.
    Check(readyAt_ || deadline_);
    Check(end == (readyAt_ ? *readyAt_ : *deadline_));
    // Short of its count once reading failed: an error, and nothing taken.
    const bool fails = failed_ && Queued() < count;
    Check(status == (fails ? FT_IO_ERROR : FT_OK));
    Check(got == (fails ? 0 : std::min<std::size_t>(count, Queued())));
    Take(std::span(buffer.get(), got));
    Settle(true);
  }

  void Clear() {
    receiver_.Clear();
    taken_ = sent_.size();
    Settle(true);
  }

  void DropParked() {
    receiver_.DropParked();
    parked_.clear();
    Settle(false);
  }

  void EndTransfer(const Transfer &transfer) {
    // Only a slot at the chip ends; one dropped has been submitted afresh.
    std::vector<std::size_t> atChip;
    for (std::size_t slot = 0; slot < kSlots; ++slot)
      if (std::find(parked_.begin(), parked_.end(), slot) == parked_.end())
        atChip.push_back(slot);
    if (atChip.empty())
      return;
    const std::size_t slot = atChip[transfer.slot % atChip.size()];
    std::vector<unsigned char> bytes;
    const std::size_t full = std::min<std::size_t>(transfer.full, kMaxTransferBytes / packetSize_);
    for (std::size_t i = 0; i < full; ++i)
      Packet(bytes, packetSize_);
    Packet(bytes, transfer.lastLength % packetSize_);

    failed_ = failed_ || transfer.end == UsbReceiver::End::Failed;
    UsbReceiver::Next next = UsbReceiver::Next::Resubmit;
    if (failed_ || transfer.end == UsbReceiver::End::Cancelled)
      next = UsbReceiver::Next::Drop;
    else if (Queued() >= maxQueued_)
      next = UsbReceiver::Next::Park;
    Check(receiver_.TakeTransfer(slot, transfer.end, bytes) == next);
    if (next == UsbReceiver::Next::Park)
      parked_.push_back(slot);
    Settle(false);
  }

  void Schedule(unsigned delayMs, const Transfer &transfer) {
    const TimePoint at = kvl::timing::Now() + Milliseconds(delayMs);
    // In time order; those at the same time in the order they were scheduled.
    const auto later = std::find_if(schedule_.begin(), schedule_.end(), [&](const auto &s) { return s.first > at; });
    schedule_.insert(later, {at, transfer});
  }

  // Hands on what is still scheduled and reads out what is queued; then
  // every byte sent has been returned (or cleared), and nothing more comes.
  void Drain() {
    DeliverDue(TimePoint::max());
    Read(static_cast<DWORD>(Queued()), 1);
    Read(1, 1);
    Check(taken_ == sent_.size());
  }

private:
  std::size_t Queued() const { return sent_.size() - taken_; }
  // What the current read waits for.
  bool Ready() const { return failed_ || Queued() >= count_; }

  // A step of the clock while a read waits.
  void Step() {
    // Only a read whose count had not come, before its deadline, waits on.
    Check(!readyAt_ && (!deadline_ || kvl::timing::Now() <= *deadline_));
    DeliverDue(kvl::timing::Now());
    if (!Ready() && !deadline_ && schedule_.empty()) {
      receiver_.Fail(); // the device is gone
      failed_ = true;
      Settle(false);
    }
    if (!readyAt_ && Ready())
      readyAt_ = kvl::timing::Now();
  }

  void DeliverDue(TimePoint now) {
    while (!schedule_.empty() && schedule_.front().first <= now) {
      const Transfer transfer = schedule_.front().second;
      schedule_.pop_front();
      EndTransfer(transfer);
    }
  }

  // Appends one packet of length bytes: the status bytes, then data.
  void Packet(std::vector<unsigned char> &bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
      std::uint8_t byte = i < kStatusBytes ? kStatus[i] : 0;
      if (i >= kStatusBytes) {
        byte = static_cast<std::uint8_t>((++numbered_ * 0x9E3779B1U) >> 24);
        sent_.push_back(byte);
      }
      bytes.push_back(byte);
    }
  }

  void Take(std::span<const std::uint8_t> got) {
    Check(std::equal(got.begin(), got.end(), sent_.begin() + static_cast<std::ptrdiff_t>(taken_)));
    taken_ += got.size();
  }

  // After each call into the receiver: the parked slots come back when it
  // made room (a read or a clear) and reading goes on, and only then; the
  // queue holds what the record says, or reading has failed.
  void Settle(bool madeRoom) {
    std::vector<std::size_t> resumable;
    if (madeRoom && !failed_ && Queued() < maxQueued_)
      resumable = std::exchange(parked_, {});
    std::sort(resumable.begin(), resumable.end());
    std::sort(resumed_.begin(), resumed_.end());
    Check(resumed_ == resumable);
    resumed_.clear();
    DWORD queued = 0;
    const FT_STATUS status = receiver_.Queued(&queued);
    Check(failed_ ? status == FT_IO_ERROR : status == FT_OK && queued == Queued());
  }

  kvl::timing::VirtualClock &clock_;
  const std::size_t packetSize_;
  const std::size_t maxQueued_;
  std::vector<std::uint8_t> sent_; // every data byte put into a packet, in order
  std::size_t taken_ = 0;          // of sent_: returned by reads or cleared
  std::uint32_t numbered_ = 0;
  bool failed_ = false;
  std::vector<std::size_t> parked_;
  std::vector<std::size_t> resumed_; // handed back since the last check
  std::deque<std::pair<TimePoint, Transfer>> schedule_;
  // The current read's count and deadline, and when what it waits for came.
  DWORD count_ = 0;
  std::optional<TimePoint> deadline_;
  std::optional<TimePoint> readyAt_;
  UsbReceiver receiver_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  kvl::timing::ScopedVirtualClock clock;
  Input input(data, size);
  const std::size_t packetSize = kPacketSizes[input.Byte() % std::size(kPacketSizes)];
  Harness harness(clock.clock(), packetSize, input.Word() % (kMaxQueued + 1));
  while (!input.Empty()) {
    switch (input.Byte() % kKinds) {
    case kRead: {
      const DWORD count = input.Word() % (kMaxReadCount + 1);
      harness.Read(count, input.Word() % (kMaxTimeoutMs + 1));
      break;
    }
    case kClear:
      harness.Clear();
      break;
    case kDropParked:
      harness.DropParked();
      break;
    case kEnd:
      harness.EndTransfer(ReadTransfer(input));
      break;
    default: {
      const unsigned delayMs = input.Byte();
      harness.Schedule(delayMs, ReadTransfer(input));
      break;
    }
    }
  }
  harness.Drain();
  return 0;
}
