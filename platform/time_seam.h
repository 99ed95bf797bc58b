// The one place where the program waits or reads a clock. Production code
// uses the real clocks; a test installs a VirtualClock and runs time-outs,
// pauses and the console's time limit instantly while it records them.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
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
};

// Pauses the calling thread (Win32 Sleep in the original platform).
void Sleep(std::uint32_t milliseconds);
TimePoint Now();
std::time_t TimeOfDay();

// Installs a clock for the whole process; null restores the real one.
// The caller keeps ownership and uninstalls it before destroying it.
void InstallClock(Clock *clock);

// A clock that never waits: Sleep advances its time and records the pause.
class VirtualClock : public Clock {
public:
  void Sleep(Milliseconds duration) override;
  TimePoint Now() override;
  std::time_t TimeOfDay() override;

  void Advance(Milliseconds duration);
  std::vector<Milliseconds> Sleeps() const;
  void ClearSleeps();

private:
  mutable std::mutex mutex_;
  Milliseconds elapsed_{0};
  std::vector<Milliseconds> sleeps_;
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
