#include "platform/time_seam.h"

#include <atomic>
#include <thread>

namespace kvl::timing {
namespace {

class RealClock : public Clock {
public:
  void Sleep(Milliseconds duration) override { std::this_thread::sleep_for(duration); }
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  std::time_t TimeOfDay() override { return std::time(nullptr); }
};

RealClock realClock;
std::atomic<Clock *> installed{nullptr};

Clock &Current() {
  Clock *clock = installed.load(std::memory_order_acquire);
  return clock ? *clock : realClock;
}

// Virtual time starts at an arbitrary fixed day so that time-of-day values look real.
constexpr std::time_t kVirtualEpoch = 1'800'000'000;

} // namespace

void Sleep(std::uint32_t milliseconds) { Current().Sleep(Milliseconds(milliseconds)); }
TimePoint Now() { return Current().Now(); }
std::time_t TimeOfDay() { return Current().TimeOfDay(); }
void InstallClock(Clock *clock) { installed.store(clock, std::memory_order_release); }

void VirtualClock::Sleep(Milliseconds duration) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(duration);
  elapsed_ += duration;
}

TimePoint VirtualClock::Now() {
  std::lock_guard lock(mutex_);
  return TimePoint(elapsed_);
}

std::time_t VirtualClock::TimeOfDay() {
  std::lock_guard lock(mutex_);
  return kVirtualEpoch + std::chrono::duration_cast<std::chrono::seconds>(elapsed_).count();
}

void VirtualClock::Advance(Milliseconds duration) {
  std::lock_guard lock(mutex_);
  elapsed_ += duration;
}

std::vector<Milliseconds> VirtualClock::Sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void VirtualClock::ClearSleeps() {
  std::lock_guard lock(mutex_);
  sleeps_.clear();
}

} // namespace kvl::timing
