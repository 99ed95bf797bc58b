#include "platform/usb/usb_in_transfers.h"

#include <algorithm>

namespace kvl::driver {
namespace {

// How long one wait for events lasts when nothing happens; Close interrupts it.
constexpr long kEventWaitUs = 100'000;
// libusb's time-out for a transfer that only its end or a cancel ends.
constexpr unsigned kNoTimeout = 0;

UsbReceiver::End EndOf(libusb_transfer_status status, bool stopping) {
  switch (status) {
  case LIBUSB_TRANSFER_COMPLETED:
    return UsbReceiver::End::Completed;
  case LIBUSB_TRANSFER_TIMED_OUT: // not asked for, but its data is kept all the same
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
  receiver_.SetResume([this](std::vector<std::size_t> slots) { Resubmit(slots); });
  for (std::size_t i = 0; i < kPending; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->owner = this;
    slot->index = i;
    slot->transfer.reset(libusb_alloc_transfer(0));
    slots_.push_back(std::move(slot));
  }
  events_ = std::thread([this] { HandleEvents(); });
}

UsbInTransfers::~UsbInTransfers() {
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
    libusb_handle_events_timeout_completed(context_, &wait, nullptr);
  }
}

bool UsbInTransfers::Submit(Slot &slot) {
  if (slot.pending)
    return true;
  if (!slot.transfer || slot.buffer.empty())
    return false;
  libusb_fill_bulk_transfer(slot.transfer.get(), device_, endpoint_, slot.buffer.data(),
                            static_cast<int>(slot.buffer.size()), &UsbInTransfers::Ended, &slot, kNoTimeout);
  slot.pending = libusb_submit_transfer(slot.transfer.get()) == 0;
  return slot.pending;
}

bool UsbInTransfers::AnyPending() const {
  return std::any_of(slots_.begin(), slots_.end(), [](const auto &slot) { return slot->pending; });
}

FT_STATUS UsbInTransfers::Start(std::size_t size) {
  std::lock_guard lock(mutex_);
  stopping_ = false;
  receiver_.DropParked(); // every slot is submitted afresh
  for (const auto &slot : slots_) {
    // The chip writes a buffer before the host reads it: it is never cleared.
    if (!slot->pending && slot->buffer.size() != size)
      slot->buffer.resize(size);
    Submit(*slot);
  }
  if (AnyPending())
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
      libusb_cancel_transfer(slot->transfer.get());
  idle_.wait(lock, [&] { return !AnyPending(); });
}

void UsbInTransfers::Resubmit(const std::vector<std::size_t> &slots) {
  std::lock_guard lock(mutex_);
  if (stopping_)
    return;
  for (const std::size_t index : slots)
    if (!Submit(*slots_.at(index)))
      receiver_.Fail();
}

void LIBUSB_CALL UsbInTransfers::Ended(libusb_transfer *transfer) {
  Slot &slot = *static_cast<Slot *>(transfer->user_data);
  UsbInTransfers &self = *slot.owner;
  std::lock_guard lock(self.mutex_);
  slot.pending = false;
  const auto carried = static_cast<std::size_t>(std::clamp(transfer->actual_length, 0, transfer->length));
  const UsbReceiver::Next next = self.receiver_.TakeTransfer(
      slot.index, EndOf(transfer->status, self.stopping_), std::span<const unsigned char>(transfer->buffer, carried));
  // Submitted again under the lock, so that Stop cancels it or it is not submitted.
  if (next == UsbReceiver::Next::Resubmit && !self.stopping_ && !self.Submit(slot))
    self.receiver_.Fail();
  if (!self.AnyPending())
    self.idle_.notify_all();
}

} // namespace kvl::driver
