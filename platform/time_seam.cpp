/*
 * Routes every pause, clock read and timed condition wait through whichever Clock is installed,
 * falling back to a real clock that sleeps and reads the steady and wall clocks. VirtualClock
 * keeps its elapsed time as a duration under its own mutex. Its Sleep records each pause, then
 * either jumps the time at once or, with a step observer set, advances it one millisecond per step
 * and runs the observer after each step. Its WaitUntil checks the condition between such steps
 * instead of blocking.
 */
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
// Acquire here pairs with the release in InstallClock, so a thread that sees a new clock also sees
// it fully built.
std::atomic<Clock *> installed{nullptr};

Clock &Current() {
  Clock *clock = installed.load(std::memory_order_acquire);
  return clock ? *clock : realClock;
}

// Virtual time starts at an arbitrary fixed day so that time-of-day values look real.
constexpr std::time_t kVirtualEpoch = 1'800'000'000;

} // namespace

bool Clock::WaitUntil(std::unique_lock<std::mutex> &lock, std::condition_variable &cv,
                      std::optional<TimePoint> deadline, const std::function<bool()> &done) {
  if (!deadline) {
    cv.wait(lock, done);
    return true;
  }
  return cv.wait_until(lock, *deadline, done);
}

void Sleep(std::uint32_t milliseconds) { Current().Sleep(Milliseconds(milliseconds)); }
TimePoint Now() { return Current().Now(); }
std::time_t TimeOfDay() { return Current().TimeOfDay(); }
bool WaitUntil(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, std::optional<TimePoint> deadline,
               const std::function<bool()> &done) {
  return Current().WaitUntil(lock, cv, deadline, done);
}
void InstallClock(Clock *clock) { installed.store(clock, std::memory_order_release); }

void VirtualClock::Sleep(Milliseconds duration) {
  bool stepwise = false;
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    stepwise = static_cast<bool>(observer_);
  }
  if (!stepwise) {
    Advance(duration);
    return;
  }
  // Sleep(3ms) with an observer makes three 1 ms steps and runs the observer three times; a zero
  // duration makes no step.
  for (Milliseconds done{0}; done < duration; done += Milliseconds(1))
    Step(Milliseconds(1));
}

void VirtualClock::Step(Milliseconds duration) {
  std::function<void()> observer;
  {
    std::lock_guard lock(mutex_);
    elapsed_ += duration;
    observer = observer_;
  }
  // The observer runs from a copy after the mutex is released, so it can call Now or other locking
  // members of this clock without deadlocking.
  if (observer)
    observer();
}

bool VirtualClock::WaitUntil(std::unique_lock<std::mutex> &lock, std::condition_variable & /*cv*/,
                             std::optional<TimePoint> deadline, const std::function<bool()> &done) {
  // Only steps move this time, and the observer lets other threads do what
  // falls due at each step before it returns: done() is asked again after
  // each step instead of waiting on cv.
  while (!done()) {
    // A deadline that has already been reached returns false before any step is taken.
    if (deadline && Now() >= *deadline)
      return false;
    lock.unlock();
    Step(Milliseconds(1));
    lock.lock();
  }
  return true;
}

void VirtualClock::SetStepObserver(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

TimePoint VirtualClock::Now() {
  std::lock_guard lock(mutex_);
  return TimePoint(elapsed_);
}

std::time_t VirtualClock::TimeOfDay() {
  std::lock_guard lock(mutex_);
  // Whole seconds, truncated: 2,500 ms elapsed gives the epoch plus 2.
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
