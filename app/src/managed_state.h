#pragma once
// The state the program keeps for its commands, each value behind its own mutex: the engine
// wrapper, the last test recording and the calibration cancel flag (registered at start-up), and
// the account state (registered by the setup hook).
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/src/lib.h"
#include "engine/src/test_recorder.h"

namespace nuvela::account {
struct AccountState;
}

namespace nuvela::app {

// A value reachable only while its mutex is held.
template <typename T>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Lock(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Lock lock() { return Lock(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

// The program's one handle on the audio engine. Every engine operation goes through the lock of
// EngineState. Dropping it stops both pipelines before the engine goes.
struct EngineWrapper {
  explicit EngineWrapper(EngineConfig config) : engine(std::move(config)) {}
  ~EngineWrapper() {
    engine.stop();
    engine.stop_receive();
  }
  EngineWrapper(const EngineWrapper&) = delete;
  EngineWrapper& operator=(const EngineWrapper&) = delete;

  AudioEngine engine;
};

using EngineState = Guarded<EngineWrapper>;
using RecordingState = Guarded<std::optional<test_recorder::Recording>>;
// The running calibration's cancel flag; a new calibration raises the old flag and installs a
// fresh one, which the calibration worker keeps a reference to.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using CalibrationCancelFlag = Guarded<CancelFlag>;

// The engine configuration the program starts with: default microphone, virtual cable,
// processing on, strength auto.
inline EngineConfig startup_engine_config() {
  return EngineConfig{std::nullopt, std::nullopt, std::nullopt, true, 3};
}

// What the dispatcher hands to command bodies. A null member is state not registered (yet): a
// command that needs it is refused before its body runs.
struct ManagedState {
  std::shared_ptr<EngineState> state;
  std::shared_ptr<RecordingState> recording;
  std::shared_ptr<CalibrationCancelFlag> cancel;
  std::shared_ptr<account::AccountState> account;
};

// The three values registered at start-up, in their initial state.
inline ManagedState startup_managed_state() {
  ManagedState m;
  m.state = std::make_shared<EngineState>(startup_engine_config());
  m.recording = std::make_shared<RecordingState>();
  m.cancel = std::make_shared<CalibrationCancelFlag>(std::make_shared<std::atomic<bool>>(false));
  return m;
}

}  // namespace nuvela::app
