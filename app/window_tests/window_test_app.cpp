// The program with a test page and one extra command, "test_emit_from_worker" {event, payload},
// which emits the event from a new thread and replies null. Used by the window tests only.
#include <thread>

#include "app/src/app_handle.h"
#include "app/src/program.h"
#include "platform/shell/assets.h"

namespace nuvela::app::testing {
const shell::AssetTable& test_page_assets();
}

int main() {
  using namespace nuvela::app;
  ProgramOptions options;
  options.assets = &testing::test_page_assets();
  options.extra_commands = [](AppHandle& app, Call& call) {
    if (call.name != "test_emit_from_worker") return false;
    std::string event = call.args.value("event", "");
    Json payload = call.args.contains("payload") ? call.args["payload"] : Json();
    std::thread([&app, event, payload] { app.events().emit(event, payload); }).detach();
    call.resolve(Reply::success(Json()));
    return true;
  };
  return run_program(options);
}
