/*
 * Lets a test play the whole application: one object is both the handle a command receives and the
 * event sink that handle returns, so whatever a command emits lands where the test looks. emit
 * appends under a mutex and wakes waiters; the two readers copy the list under the same mutex, so
 * a test can look while another thread is still emitting.
 */
#pragma once
// An application handle for command tests: a scratch application-data folder (or none), and the
// events sent to the page kept in order.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/src/app_handle.h"

namespace nuvela::commands::testing {

class FakeApp final : public app::AppHandle, public app::EventSink {
 public:
  FakeApp() {
    // mkdtemp writes the chosen name over the six X characters in place, so the pattern must be a
    // writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "nuvela-cmd-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~FakeApp() override {
    // With an error code, a failed deletion is ignored instead of thrown from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The folder, also while it is made unresolvable.
  const std::filesystem::path& dir() const { return dir_; }
  // Not guarded by the mutex, so call it before another thread uses the handle.
  void break_app_data_dir() { broken_ = true; }

  struct Event {
    std::string name;
    app::Json payload;
  };
  std::vector<Event> events_sent() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until `count` events were sent, or `timeout` passed.
  std::vector<Event> wait_for_events(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Events sent earlier count too. After a timeout the list is shorter than `count`, so callers
    // check its size.
    changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    return events_;
  }

  app::EventSink& events() override { return *this; }
  void emit(std::string_view event, const app::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    changed_.notify_all();
  }
  void show_main_window() override {}
  Status update_tray(bool) override { return ok_status(); }
  Result<std::filesystem::path> app_data_dir() const override {
    if (broken_) return Error("no app config dir");
    return dir_;
  }
  bool started_minimized() const override { return false; }
  [[noreturn]] void exit(int code) override { std::exit(code); }
  Status restart() override { return Error("not in tests"); }

 private:
  std::filesystem::path dir_;
  bool broken_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace nuvela::commands::testing
