#pragma once
// The asynchronous runtime: runs tasks on worker threads, started on first use. A task may block
// its worker (engine start, file and network input and output); a task that finds every worker
// busy gets a new one, so blocking tasks never hold others back.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace nuvela::app {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Runs the task later on another thread; nothing waits for it or can cancel it.
  virtual void spawn(std::function<void()> task) = 0;
};

class TaskPool final : public TaskRunner {
 public:
  TaskPool() = default;
  // Workers are detached and live as long as the process; the pool itself must too.
  ~TaskPool() override = default;
  void spawn(std::function<void()> task) override;
  size_t workers() const;

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  size_t workers_ = 0;
  size_t idle_ = 0;
};

// The process's one runtime, created on first use.
TaskPool& runtime();

}  // namespace nuvela::app
