// The one place where the program waits or reads a clock. Production code
// uses the real clocks; a test installs a VirtualClock and runs time-outs,
// pauses and the console's time limit instantly while it records them.
// A wait for another thread's work (a condition with a time-out) goes
// through here too, so that its time-out also runs on the test's clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace kvl::timing {

using Milliseconds = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
public:
  virtual ~Clock() = default;
  virtual void Sleep(Milliseconds duration) = 0;
  virtual TimePoint Now() = 0;
  // The time of day in whole seconds, as time() gives it.
  virtual std::time_t TimeOfDay() = 0;
  // Waits on cv, with lock held, until done() holds or the deadline passes
  // (none: no limit); done()'s last value. By default a wait on the steady clock.
  virtual bool WaitUntil(std::unique_lock<std::mutex> &lock, std::condition_variable &cv,
                         std::optional<TimePoint> deadline, const std::function<bool()> &done);
};

// Pauses the calling thread (Win32 Sleep in the original platform).
void Sleep(std::uint32_t milliseconds);
TimePoint Now();
std::time_t TimeOfDay();
bool WaitUntil(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, std::optional<TimePoint> deadline,
               const std::function<bool()> &done);

// Installs a clock for the whole process; null restores the real one.
// The caller keeps ownership and uninstalls it before destroying it.
void InstallClock(Clock *clock);

// A clock that never waits: Sleep advances its time and records the pause.
// A wait with a time-out advances the time a millisecond at a time until
// its condition holds or its deadline has come.
//
// Another thread may have work to do as time passes, as a simulated device
// has: with a step observer installed, Sleep and waits advance a millisecond
// at a time as well, and after each step the observer runs, on the thread
// that advanced the time, until that work is done for the new time.
class VirtualClock : public Clock {
public:
  void Sleep(Milliseconds duration) override;
  TimePoint Now() override;
  std::time_t TimeOfDay() override;
  bool WaitUntil(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, std::optional<TimePoint> deadline,
                 const std::function<bool()> &done) override;

  // Time passing by itself, at once: no pause is recorded and no observer runs.
  void Advance(Milliseconds duration);
  std::vector<Milliseconds> Sleeps() const;
  void ClearSleeps();
  // Null removes it.
  void SetStepObserver(std::function<void()> observer);

private:
  void Step(Milliseconds duration);

  mutable std::mutex mutex_;
  Milliseconds elapsed_{0};
  std::vector<Milliseconds> sleeps_;
  std::function<void()> observer_;
};

// Installs a VirtualClock for the lifetime of the guard.
class ScopedVirtualClock {
public:
  ScopedVirtualClock() { InstallClock(&clock_); }
  ~ScopedVirtualClock() { InstallClock(nullptr); }
  ScopedVirtualClock(const ScopedVirtualClock &) = delete;
  ScopedVirtualClock &operator=(const ScopedVirtualClock &) = delete;
  VirtualClock *operator->() { return &clock_; }
  VirtualClock &clock() { return clock_; }

private:
  VirtualClock clock_;
};

} // namespace kvl::timing
