// Stand-in until the calibration run is written: the run ends at once with its "error" event.
#include "app/src/commands/calibration_worker.h"

namespace nuvela::commands {

void run_calibration(app::AppHandle& app, app::CancelFlag, std::optional<std::string>, std::filesystem::path) {
  app::Json payload = app::Json::object();
  payload["message"] = "not available yet";
  payload["type"] = "error";
  app.events().emit("calibration-progress", payload);
}

}  // namespace nuvela::commands
