#include "app/worker.h"

#include <condition_variable>
#include <system_error>
#include <utility>

#include "link/connection.h"
#include "link/errors.h"

struct TTrafficWorker::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool wake = false;
  bool stop = false;
  // Counts the worker's boxes the user has dismissed.
  unsigned dismissed = 0;

  bool Stopping() {
    std::lock_guard lock(mutex);
    return stop;
  }
};

namespace {

std::mutex starterMutex;
TTrafficWorker::ThreadStarter starterForTests;
std::function<void(TKVL5140Connection &)> afterStepHookForTests;

std::thread StartThread(std::function<void()> body) {
  std::lock_guard lock(starterMutex);
  if (starterForTests)
    return starterForTests(std::move(body));
  return std::thread(std::move(body));
}

} // namespace

TTrafficWorker::TTrafficWorker(TWorkerHost &host) : host_(host), shared_(std::make_shared<Shared>()) {}

TTrafficWorker::~TTrafficWorker() { End(); }

void TTrafficWorker::SetThreadStarterForTests(ThreadStarter starter) {
  std::lock_guard lock(starterMutex);
  starterForTests = std::move(starter);
}

void TTrafficWorker::SetAfterStepHookForTests(std::function<void(TKVL5140Connection &)> hook) {
  afterStepHookForTests = std::move(hook);
}

bool TTrafficWorker::Create() {
  try {
    thread_ = StartThread([this] { TrafficThreadProc(); });
  } catch (const std::system_error &) {
    return false;
  }
  return thread_.joinable();
}

void TTrafficWorker::Wake() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->wake = true;
  }
  shared_->changed.notify_all();
}

void TTrafficWorker::End() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->changed.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

std::unique_lock<kvl::FairLock> TTrafficWorker::HoldCycles() { return std::unique_lock(cycleMutex_); }

void TTrafficWorker::TrafficThreadProc() {
  Shared &shared = *shared_;
  for (;;) {
    {
      std::unique_lock lock(shared.mutex);
      shared.changed.wait(lock, [&] { return shared.wake || shared.stop; });
      if (shared.stop)
        return;
      shared.wake = false;
    }
    // Driving: no pause between cycles; each lasts one exchange.
    while (!shared.Stopping() && Cycle()) {
    }
  }
}

bool TTrafficWorker::Cycle() {
  std::string failure;
  {
    std::lock_guard cycle(cycleMutex_);
    TKVL5140Connection *connection = host_.LastConnection();
    if (connection == nullptr)
      return false;
    try {
      connection->Step();
      if (afterStepHookForTests)
        afterStepHookForTests(*connection);
      return !connection->IsIdle();
    } catch (const TKVL5140ConnError &error) {
      failure = error;
    }
  }
  ReportDriverFailure(failure);
  return true;
}

void TTrafficWorker::ReportDriverFailure(const std::string &text) {
  const std::shared_ptr<Shared> shared = shared_;
  unsigned before = 0;
  {
    std::lock_guard lock(shared->mutex);
    before = shared->dismissed;
  }
  // The box is shown by the GUI thread; the worker waits for its dismissal,
  // or for its own end, so that ending the worker never waits on a box.
  TWorkerHost *host = &host_;
  host_.PostToGui([shared, host, text] {
    if (shared->Stopping())
      return;
    host->ShowWorkerError(text, [shared] {
      {
        std::lock_guard lock(shared->mutex);
        ++shared->dismissed;
      }
      shared->changed.notify_all();
    });
  });
  {
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(lock, [&] { return shared->dismissed != before || shared->stop; });
    if (shared->stop)
      return;
  }
  host_.RequestApplicationEnd();
  // The application is ending: no further cycle, so that the same failure is
  // not reported in a second box before the GUI has ended the worker.
  std::unique_lock lock(shared->mutex);
  shared->changed.wait(lock, [&] { return shared->stop; });
}
