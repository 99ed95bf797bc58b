// The worker's host with a test thread in the GUI's place: posted tasks
// queue up until the test thread runs them, boxes are recorded and
// dismissed at once.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/worker.h"

namespace kvl::test {

class QueuedWorkerHost : public TWorkerHost {
public:
  TKVL5140Connection *LastConnection() override { return connection; }
  void PostToGui(std::function<void()> task) override {
    std::lock_guard lock(mutex);
    tasks.push_back(std::move(task));
  }
  void ShowWorkerError(const std::string &text, std::function<void()> dismissed) override {
    boxes.push_back(text);
    dismissed();
  }
  void RequestApplicationEnd() override { endRequested = true; }

  // Runs the tasks posted so far; the number run.
  int RunPosted() {
    std::deque<std::function<void()>> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(tasks);
    }
    for (auto &task : taken)
      task();
    return static_cast<int>(taken.size());
  }
  bool HasPosted() {
    std::lock_guard lock(mutex);
    return !tasks.empty();
  }

  TKVL5140Connection *connection = nullptr;
  std::vector<std::string> boxes; // GUI thread only
  std::atomic<bool> endRequested{false};

private:
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
};

} // namespace kvl::test
