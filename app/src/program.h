#pragma once
// The program's start-up: log output, the idle engine and the managed state, the application
// context (built on a thread of its own), then the window's main loop until the process ends.
#include <functional>

#include "app/src/account/service.h"
#include "app/src/dispatch/reply.h"
#include "platform/shell/assets.h"

namespace nuvela::app {

class AppHandle;

struct ProgramOptions {
  const shell::AssetTable* assets = nullptr;
  // Tests only: commands tried before the program's own; true when handled.
  std::function<bool(AppHandle& app, Call& call)> extra_commands;
  // Tests only: the account service to talk to instead of the build's origin with the system's
  // certificate authorities.
  account::Service account_service;
};

// Returns the process's exit code (or ends the process itself).
int run_program(const ProgramOptions& options);

}  // namespace nuvela::app
