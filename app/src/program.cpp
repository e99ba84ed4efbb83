/*
 * Brings the program up in a fixed order: log output, managed state and dispatcher, the shell
 * configuration on a helper thread, then the shell's main loop. The loop gets two hooks: one runs
 * the one-time set-up, the other wraps each page call in a Call and hands it to the dispatcher.
 * Failing to install the log or build the configuration ends the process with code 101.
 */
#include "app/src/program.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "app/src/app_config.h"
#include "app/src/calibration_worker.h"
#include "app/src/dispatch/dispatcher.h"
#include "app/src/managed_state.h"
#include "app/src/setup.h"
#include "app/src/shell_app.h"
#include "app/src/task_pool.h"
#include "platform/core/log.h"
#include "platform/shell/shell.h"

namespace nuvela::app {
namespace {

[[noreturn]] void fatal(const std::string& message, const Error* cause = nullptr) {
  if (cause)
    std::fprintf(stderr, "%s: %s\n", message.c_str(), cause->chain().c_str());
  else
    std::fprintf(stderr, "%s\n", message.c_str());
  shell::exit_process(101);
}

shell::ShellConfig generate_context(const shell::AssetTable* assets) {
  shell::ShellConfig c;
  c.identifier = kIdentifier;
  c.product = kProductName;
  c.version = kVersion;
  c.window.label = kWindowLabel;
  c.window.title = kWindowTitle;
  c.window.width = kWindowWidth;
  c.window.height = kWindowHeight;
  c.window.min_width = kWindowMinWidth;
  c.window.min_height = kWindowMinHeight;
  c.window.max_width = kWindowMaxWidth;
  c.start_page = kStartPage;
  c.policy = kSecurityPolicy;
  c.assets = assets;
  return c;
}

// The context is built on a thread with an 8 MiB stack; a failure there ends the process.
shell::ShellConfig generate_context_on_thread(const shell::AssetTable* assets) {
  // Sits on the caller's stack and is shared with the thread by pointer; the join below keeps it
  // alive until the thread has written its result.
  struct Job {
    const shell::AssetTable* assets;
    std::optional<shell::ShellConfig> result;
  } job{assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "nv-gen-context");
        // An exception leaving the thread's start routine would end in std::terminate, so both
        // handlers report it and exit with 101 instead.
        try {
          j->result = generate_context(j->assets);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "the generated context failed during its creation: %s\n", e.what());
          shell::exit_process(101);
        } catch (...) {
          std::fprintf(stderr, "the generated context failed during its creation\n");
          shell::exit_process(101);
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number directly. This check must precede the join, because a
  // failed call leaves no valid thread id.
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  // By now the thread has either filled the result or ended the process, so the optional holds a
  // value.
  return std::move(*job.result);
}

}  // namespace

int run_program(const ProgramOptions& options) {
  if (Status s = log::install_from_env(); !s) fatal(s.error().message());
  NV_INFO("nuvela", "NUVELA v0.3.3 starting");

  // Held for the life of the process: nothing is torn down at the end.
  static ManagedState state = startup_managed_state();
  // Calibration works on the same engine state that set-up later gives to the supervisor.
  commands::set_calibration_engine(state.state);
  static ShellApp app;
  static Dispatcher dispatcher(app, state, runtime());

  shell::ShellConfig config = generate_context_on_thread(options.assets);
  shell::ShellHooks hooks;
  // The app, state and dispatcher are statics, so the hooks use them without a capture; the
  // service and extra commands are copied in.
  hooks.setup = [service = options.account_service] { return setup(app, state, service); };
  hooks.command = [extra = options.extra_commands](std::string name, shell::Json args, shell::Respond respond) {
    Call call{std::move(name), std::move(args), [respond](Reply r) { respond(r.ok, std::move(r.value)); }};
    if (extra && extra(app, call)) return true;
    return dispatcher.dispatch(call);
  };
  shell::run_shell(std::move(config), std::move(hooks));
}

}  // namespace nuvela::app
