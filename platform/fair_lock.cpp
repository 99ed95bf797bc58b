/*
 * Ticket lock: lock draws the next ticket and waits until serving_ reaches it, and unlock advances
 * serving_ and wakes every waiter.
 */
#include "platform/fair_lock.h"

namespace kvl {

void FairLock::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = nextTicket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

void FairLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

std::uint64_t FairLock::Contenders() {
  std::lock_guard guard(mutex_);
  return nextTicket_ - serving_;
}

} // namespace kvl
