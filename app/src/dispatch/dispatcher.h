#pragma once
// The one handler of the page's commands. It matches the name exactly against the command table,
// obtains the managed state and the arguments each body takes (refusing the call before the body
// runs when one cannot be obtained), and either runs the body at once (a synchronous command) or
// hands the whole call to the asynchronous runtime, which answers when the body ends.
#include <span>
#include <string_view>

#include "app/src/app_handle.h"
#include "app/src/dispatch/reply.h"
#include "app/src/managed_state.h"
#include "app/src/task_pool.h"

namespace nuvela::app {

enum class Runs { Sync, Async };

class Args;
class Dispatcher;
using CommandBody = Result<Json> (*)(Dispatcher& d, const Args& args);

struct CommandEntry {
  std::string_view name;
  Runs runs;
  CommandBody body;
};

// The 35 commands, in the table's order.
std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);

class Dispatcher {
 public:
  // `state` is read at each call: the setup hook may register more of it before calls arrive.
  Dispatcher(AppHandle& app, const ManagedState& state, TaskRunner& runtime)
      : app_(app), state_(state), runtime_(runtime) {}

  // False, without touching the call, for a name that is not a command; otherwise true, and the
  // call is answered exactly once through its resolver (now, or later from the runtime).
  bool dispatch(Call& call);

  // What the bodies' adapters reach.
  AppHandle& app() { return app_; }
  Result<EngineState*> engine_state(std::string_view command) const;
  Result<RecordingState*> recording_state(std::string_view command) const;
  Result<CalibrationCancelFlag*> cancel_state(std::string_view command) const;
  Result<account::AccountState*> account_state(std::string_view command) const;

 private:
  AppHandle& app_;
  const ManagedState& state_;
  TaskRunner& runtime_;
};

}  // namespace nuvela::app
