/*
 * Fixes the end once at construction and measures what is left against the seam's clock on each
 * query.
 */
#include "platform/deadline.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace kvl::driver {

Deadline::Deadline(ULONG timeoutMs) {
  if (timeoutMs != 0)
    end_ = timing::Now() + timing::Milliseconds(timeoutMs);
}

bool Deadline::Expired() const { return RemainingMs() == 0; }

int Deadline::RemainingMs() const {
  if (!end_)
    return -1;
  // Rounding up turns 0.3 ms left into 1, so Expired becomes true only when no time remains.
  const auto left = std::chrono::ceil<timing::Milliseconds>(*end_ - timing::Now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, std::numeric_limits<int>::max()));
}

} // namespace kvl::driver
