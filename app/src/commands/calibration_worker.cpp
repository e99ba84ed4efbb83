// The calibration thread that "start_calibration" starts, over the application's own targets:
// its event channel, the managed engine and the voiceprint's place in the application-data folder.
#include "app/src/commands/calibration_worker.h"

#include "app/src/calibration_worker.h"

namespace nuvela::commands {

void run_calibration(app::AppHandle& app, app::CancelFlag cancel, std::optional<std::string> device,
                     std::filesystem::path report_path) {
  CalibrationTarget target;
  target.events = &app.events();
  target.engine = calibration_engine();
  // voiceprint.json beside calibration.json, in the application-data folder.
  if (Result<std::filesystem::path> dir = app.app_data_dir()) target.voiceprint_path = dir.value() / "voiceprint.json";
  else target.voiceprint_path = dir.take_error();
  run_calibration_with(target, std::move(cancel), std::move(device), std::move(report_path));
}

}  // namespace nuvela::commands
