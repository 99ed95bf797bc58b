/*
 * Keeps kPending bulk IN transfers pending on one endpoint and hands each one that ends, with its
 * bytes, to the UsbReceiver, which answers whether to resubmit, park or drop it. A thread of its
 * own runs libusb's event handling, so the callbacks come on that thread. mutex_ guards stopping_,
 * closing_, pending_ and each slot's pending flag, which that thread and the callers share. Start
 * submits every slot, Stop cancels them and waits until every callback has run, and the destructor
 * stops before it ends the thread.
 */
#include "platform/usb_in_transfers.h"

#include <algorithm>

namespace kvl::driver {
namespace {

// How long one wait for events lasts when nothing happens; Close interrupts it.
constexpr long kEventWaitUs = 100'000;

UsbReceiver::End EndOf(libusb_transfer_status status, bool stopping) {
  switch (status) {
  case LIBUSB_TRANSFER_COMPLETED:
    return UsbReceiver::End::Completed;
  case LIBUSB_TRANSFER_TIMED_OUT:
    return UsbReceiver::End::TimedOut;
  case LIBUSB_TRANSFER_CANCELLED:
    // Only Stop cancels; a transfer cancelled otherwise has ended reading.
    return stopping ? UsbReceiver::End::Cancelled : UsbReceiver::End::Failed;
  default: // NO_DEVICE when unplugged, STALL, ERROR, OVERFLOW
    return UsbReceiver::End::Failed;
  }
}

} // namespace

UsbInTransfers::UsbInTransfers(libusb_context *context, libusb_device_handle *device, unsigned char endpoint,
                               UsbReceiver &receiver)
    : context_(context), device_(device), endpoint_(endpoint), receiver_(receiver) {
  // Parked slots come back through Resubmit; the destructor clears this before the object goes.
  receiver_.SetResume([this](std::vector<std::size_t> slots) { Resubmit(slots); });
  for (std::size_t i = 0; i < kPending; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->owner = this;
    slot->index = i;
    transfers_.emplace_back(libusb_alloc_transfer(0));
    slot->transfer = transfers_.back().get();
    slots_.push_back(std::move(slot));
  }
  events_ = std::thread([this] { HandleEvents(); });
}

UsbInTransfers::~UsbInTransfers() {
  // Stop comes first, so that no callback reaches the slots or the receiver after this; only then
  // is the thread ended.
  Stop();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  libusb_interrupt_event_handler(context_);
  events_.join();
  receiver_.SetResume(nullptr);
}

void UsbInTransfers::HandleEvents() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (closing_)
        return;
    }
    timeval wait{0, kEventWaitUs};
    // Each round lasts at most kEventWaitUs, so closing_ is checked at least every 100 ms.
    libusb_handle_events_timeout_completed(context_, &wait, nullptr);
  }
}

bool UsbInTransfers::Submit(Slot &slot) {
  // Already pending counts as submitted, so a slot is never submitted twice; a failed allocation,
  // or a buffer that Start has not sized or has sized 0, is refused.
  if (slot.pending)
    return true;
  if (!slot.transfer || slot.buffer.empty())
    return false;
  libusb_fill_bulk_transfer(slot.transfer, device_, endpoint_, slot.buffer.data(),
                            static_cast<int>(slot.buffer.size()), &UsbInTransfers::Ended, &slot, kTransferTimeoutMs);
  if (libusb_submit_transfer(slot.transfer) != 0)
    return false;
  slot.pending = true;
  ++pending_;
  return true;
}

FT_STATUS UsbInTransfers::Start(std::size_t size) {
  std::lock_guard lock(mutex_);
  stopping_ = false;
  receiver_.DropParked(); // every slot is submitted afresh
  std::size_t submitted = 0;
  for (const auto &slot : slots_) {
    slot->buffer.assign(size, 0);
    submitted += Submit(*slot) ? 1 : 0;
  }
  // One pending slot is enough to read; only when every slot is refused does reading end.
  if (submitted != 0)
    return FT_OK;
  receiver_.Fail();
  return FT_IO_ERROR;
}

void UsbInTransfers::Stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  // A transfer that has just ended refuses its cancel; its callback comes all the same.
  for (const auto &slot : slots_)
    if (slot->pending)
      libusb_cancel_transfer(slot->transfer);
  // Returns only after the callback of every pending transfer has run, whether it was cancelled or
  // not.
  idle_.wait(lock, [&] { return pending_ == 0; });
}

void UsbInTransfers::Resubmit(const std::vector<std::size_t> &slots) {
  bool refused = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_)
      return;
    for (const std::size_t index : slots)
      refused = !Submit(*slots_.at(index)) || refused;
  }
  if (refused)
    receiver_.Fail();
}

void LIBUSB_CALL UsbInTransfers::Ended(libusb_transfer *transfer) {
  Slot &slot = *static_cast<Slot *>(transfer->user_data);
  UsbInTransfers &self = *slot.owner;
  bool stopping = false;
  {
    std::lock_guard lock(self.mutex_);
    stopping = self.stopping_;
  }
  // actual_length is kept within 0 to length, so the span never reaches past the buffer.
  const auto carried = static_cast<std::size_t>(std::clamp(transfer->actual_length, 0, transfer->length));
  const UsbReceiver::Next next = self.receiver_.TakeTransfer(slot.index, EndOf(transfer->status, stopping),
                                                             std::span<const unsigned char>(transfer->buffer, carried));
  bool refused = false;
  {
    std::lock_guard lock(self.mutex_);
    --self.pending_;
    slot.pending = false;
    // Submitted again under the lock, so that Stop cancels it or it is not submitted.
    if (next == UsbReceiver::Next::Resubmit && !self.stopping_)
      refused = !self.Submit(slot);
    if (self.pending_ == 0)
      self.idle_.notify_all();
  }
  if (refused)
    self.receiver_.Fail();
}

} // namespace kvl::driver
