#pragma once
// One connection to the sound server with its own event thread (platform/audio/pulse_loop.h).
// Every call into the client library holds the loop's lock; callbacks run on the loop's thread
// with the lock held, so taking the lock also waits for a running callback to finish.
#include <pulse/pulseaudio.h>

#include <memory>
#include <string>

#include "platform/audio/pulse_loop.h"
#include "platform/core/error.h"

namespace nuvela::audio {

class PulseConnection {
 public:
  // Connects to the server that PULSE_SERVER names (else the user's default server), never
  // starting one. `thread_name` names the loop's thread; `realtime` asks real-time scheduling
  // for it (refusal is not an error). Without `shared_memory` audio travels in the connection's
  // own messages instead of blocks of shared memory.
  static Result<std::shared_ptr<PulseConnection>> open(const std::string& thread_name, bool realtime,
                                                       bool shared_memory = true);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  PulseLoop& loop() const { return *loop_; }
  pa_context* context() const { return context_; }

  // The following need the lock.
  bool ready() const;
  // The library's text for the context's latest error.
  std::string error_text() const;
  // Waits until `op` has finished or was cancelled (the connection died), then releases it.
  void wait_for(pa_operation* op);

  class Lock {
   public:
    explicit Lock(const PulseConnection& c) : loop_(*c.loop_) { loop_.lock(); }
    ~Lock() { loop_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PulseLoop& loop_;
  };

  // Wakes whoever waits in wait_for() or on the loop's condition (call from callbacks).
  void signal() const { loop_->signal(); }
  void wait() const { loop_->wait(); }

 private:
  PulseConnection() = default;
  std::unique_ptr<PulseLoop> loop_;
  pa_context* context_ = nullptr;
};

}  // namespace nuvela::audio
