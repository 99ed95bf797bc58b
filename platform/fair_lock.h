// The connection's lock. It hands over in arrival order: when the worker
// releases it at the end of a step while the GUI thread waits for it, the GUI
// thread gets it before the worker's next step. A plain std::mutex lets the
// releasing thread take it back at once and starves the window for a whole
// transfer. Not recursive: no operation of the link takes it while holding it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kvl {

class FairLock {
public:
  void lock();
  void unlock();

  // Threads that hold the lock or wait for it; lets a test see that a thread has queued.
  std::uint64_t Contenders();

private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
};

} // namespace kvl
