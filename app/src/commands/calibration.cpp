// Starting and cancelling a calibration run, and the stored report. Progress and results reach
// the page only as "calibration-progress" events of the run itself.
#include "app/src/commands/calibration.h"

#include <memory>
#include <system_error>
#include <thread>

#include "app/src/commands/calibration_worker.h"
#include "app/src/commands/paths.h"
#include "engine/src/calibration/report.h"

namespace nuvela::commands {

Result<Json> start_calibration(AppHandle& app, CalibrationCancelFlag& cancel, const std::string& device_name) {
  Result<std::filesystem::path> report_path = calibration_path(app);
  if (!report_path) return report_path.take_error();

  // Each run has a flag of its own; the previous run sees its flag raised and stops.
  app::CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto installed = cancel.lock();
    (*installed)->store(true);
    *installed = flag;
  }
  std::optional<std::string> device;
  if (!device_name.empty()) device = device_name;
  try {
    std::thread(run_calibration, std::ref(app), flag, std::move(device), std::move(report_path.value())).detach();
  } catch (const std::system_error& e) {
    // The new flag stays installed: a cancel then marks a run that never started.
    return Error(std::string("Failed to start calibration: ") + e.what());
  }
  return Json();
}

Result<Json> cancel_calibration(CalibrationCancelFlag& cancel) {
  (*cancel.lock())->store(true);
  return Json();
}

Result<Json> get_last_calibration(AppHandle& app) {
  // Any failure (no folder, no file, unreadable, not a report) is simply no report: null.
  std::optional<calibration::CalibrationReport> report;
  if (Result<std::filesystem::path> path = calibration_path(app)) report = calibration::CalibrationReport::load(*path);
  return Json::parse(calibration::CalibrationReport::to_compact_json(report));
}

}  // namespace nuvela::commands
