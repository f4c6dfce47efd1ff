#pragma once
// The signal task's thread, owned by the records it works on.
#include <functional>
#include <thread>

namespace agent {

// Started by Prepare; the task ends by itself after a stop signal, and the loop collects it when
// it takes the stop request. Records that go away while it still runs end it first, so that it
// never outlives what it reads and writes.
class SignalTask {
 public:
  SignalTask() = default;
  ~SignalTask() { End(); }
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

  // Ends a task still running, then runs body on a new thread.
  void Start(std::function<void()> body);
  // Waits for a task that has taken a stop signal to return.
  void Collect();
  // Makes a running task return at once, without a stop request, and waits for it.
  void End();

 private:
  std::thread thread_;
};

}  // namespace agent
