// The end of one driver time-out, on the time seam's clock. A time-out of 0
// means no limit, as in the D2XX driver before FT_SetTimeouts is called.
#pragma once

#include <optional>

#include "platform/ftd2xx.h"
#include "platform/time_seam.h"

namespace kvl::driver {

class Deadline {
public:
  explicit Deadline(ULONG timeoutMs);

  bool Expired() const;
  // Whole milliseconds left, rounded up, in poll()'s terms: -1 without a
  // limit, 0 once the deadline has passed.
  int RemainingMs() const;
  // When it passes; none without a limit.
  std::optional<timing::TimePoint> End() const { return end_; }

private:
  std::optional<timing::TimePoint> end_;
};

} // namespace kvl::driver
