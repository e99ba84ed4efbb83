/*
 * Joins the engine's session quality with the stored calibration scores, which are copied only
 * when the report names the engine's input device.
 */
#include "app/src/commands/session_snapshot.h"

#include "app/src/commands/paths.h"
#include "engine/src/calibration/report.h"

namespace nuvela::commands {

account::SessionSnapshot session_quality_snapshot(const app::AppHandle& app, const AudioEngine& engine) {
  account::SessionSnapshot snapshot;
  // A missing, unreadable or damaged report is no report.
  std::optional<calibration::CalibrationReport> report;
  if (Result<std::filesystem::path> path = calibration_path(app)) report = calibration::CalibrationReport::load(*path);
  // Without a report or a matching name, scores keeps its default, while quality is filled in
  // either case.
  if (report && report->device_name == engine.input_device_name())
    snapshot.scores = account::CalibrationScores{report->hardware_score, report->environment_score, report->speech_score};
  snapshot.quality = engine.session_quality();
  return snapshot;
}

}  // namespace nuvela::commands
