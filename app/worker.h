// The worker thread that drives a started transfer: one Step of the form's
// last connection after another until a step leaves it idle, then it waits
// until the GUI wakes it after the next request start. No Qt here: the window
// is reached through TWorkerHost, which the form implements.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/fair_lock.h"

class TKVL5140Connection;

// What the worker needs of the window.
class TWorkerHost {
public:
  // The connection to drive: the last of the form's list, null when it is empty.
  virtual TKVL5140Connection *LastConnection() = 0;
  // Runs task on the GUI thread later; returns at once. Callable from any thread.
  virtual void PostToGui(std::function<void()> task) = 0;
  // On the GUI thread: opens the worker's error box and returns at once, so
  // that only the worker is held up by it; dismissed runs on the GUI thread
  // once the user has closed the box.
  virtual void ShowWorkerError(const std::string &text, std::function<void()> dismissed) = 0;
  // Asks the application to end. Callable from any thread.
  virtual void RequestApplicationEnd() = 0;

protected:
  ~TWorkerHost() = default;
};

class TTrafficWorker {
public:
  // How a thread is started (a seam: tests make the creation fail).
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  explicit TTrafficWorker(TWorkerHost &host);
  // Ends the worker.
  ~TTrafficWorker();
  TTrafficWorker(const TTrafficWorker &) = delete;
  TTrafficWorker &operator=(const TTrafficWorker &) = delete;

  // Starts the thread in the waiting state; false when it cannot be created.
  bool Create();
  // Makes the worker run at least one more cycle; never lost, also when it
  // comes just as the worker decides to wait.
  void Wake();
  // The worker starts no further cycle; returns once the thread has ended,
  // which is when its current exchange has returned. A box the worker asked
  // for and the GUI has not shown yet is dropped. Idempotent; GUI thread.
  void End();
  // Held by the GUI thread around a request start: the worker's cycle (a Step
  // and its idle test) never straddles a request start, so the worker decides
  // to wait by the state its own step left, and a request started without a
  // wake (the final write request) is never driven. The hold is granted in
  // arrival order, so a worker that steps without pause cannot keep the GUI
  // thread waiting for its turn.
  std::unique_lock<kvl::FairLock> HoldCycles();

  std::thread::id Id() const { return thread_.get_id(); }

  // Replaces how threads are started; an empty starter restores std::thread.
  static void SetThreadStarterForTests(ThreadStarter starter);
  // Runs on the worker thread after each Step, before its idle test (a seam
  // for tests that widen that gap). Set and cleared while no worker runs.
  static void SetAfterStepHookForTests(std::function<void(TKVL5140Connection &)> hook);

private:
  struct Shared;

  void TrafficThreadProc();
  // One Step and the idle test after it; false when the connection is idle.
  // A driver failure is reported, and the worker then waits for its end.
  bool Cycle();
  void ReportDriverFailure(const std::string &text);

  TWorkerHost &host_;
  // Wake and stop flags and the state of a box the worker waits for; shared
  // with the tasks it posts to the GUI, which may run after the worker ended.
  std::shared_ptr<Shared> shared_;
  kvl::FairLock cycleMutex_;
  std::thread thread_;
};
