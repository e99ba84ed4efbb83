#include "app/src/task_pool.h"

#include "platform/core/log.h"
#include "platform/core/thread.h"

namespace nuvela::app {

void TaskPool::spawn(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  ++workers_;
  ++idle_;
  lock.unlock();
  auto t = spawn_named("nuvela-async", [this] { work(); });
  if (t.ok()) {
    t.value().detach();
    return;
  }
  NV_WARN("nuvela::runtime", "Cannot start a worker thread", {"error", t.error().chain()});
  lock.lock();
  --workers_;
  --idle_;
  if (workers_ == 0) {
    // No worker at all: run the task here rather than lose its reply.
    auto queued = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
    queued();
  }
}

size_t TaskPool::workers() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty(); });
    auto task = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lock.unlock();
    task();
    lock.lock();
    ++idle_;
  }
}

TaskPool& runtime() {
  static TaskPool* pool = new TaskPool();  // never destroyed: detached workers use it to the end
  return *pool;
}

}  // namespace nuvela::app
