/*
 * Lets a test run command code without a window, a tray or a worker thread. Events land in the
 * sink, window and tray requests in plain counters and lists, and spawned tasks wait in a queue
 * until the test runs them. A test sets the failure text or the minimized flag first, then reads
 * the records.
 */
#pragma once
// An application handle for tests: records what commands ask of it.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/src/app_handle.h"
#include "app/src/task_pool.h"

namespace nuvela::app::testing {

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
};

class FakeApp : public AppHandle {
 public:
  EventSink& events() override { return sink; }
  void show_main_window() override { ++shown; }
  Status update_tray(bool on) override {
    // Recorded before the error is chosen, so a failed update still shows up in the list.
    tray_states.push_back(on);
    return tray_error.empty() ? Status() : Status(Error(tray_error));
  }
  Result<std::filesystem::path> app_data_dir() const override { return std::filesystem::path("/nonexistent"); }
  bool started_minimized() const override { return minimized; }
  [[noreturn]] void exit(int) override { std::abort(); }
  Status restart() override { return Error("no restart in tests"); }

  RecordingSink sink;
  int shown = 0;
  std::vector<bool> tray_states;
  std::string tray_error;
  bool minimized = false;
};

// Keeps spawned tasks until the test runs them, so a test sees that nothing ran inline.
class ManualRunner : public TaskRunner {
 public:
  void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  void run_all() {
    // The queue is taken out first, so a task that spawns another leaves it for the next run_all
    // and never grows the vector being walked.
    auto pending = std::move(tasks);
    tasks.clear();
    for (auto& t : pending) t();
  }
  std::vector<std::function<void()>> tasks;
};

}  // namespace nuvela::app::testing
