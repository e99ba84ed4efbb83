#pragma once
// The calibration run from the page's side: progress events while it records, the derived
// settings applied to the running engine, the voice enrolled for Voice Lock, the report stored,
// and exactly one final "calibration-progress" event ("done", "error" or "cancelled").
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/src/app_handle.h"
#include "app/src/json.h"
#include "app/src/managed_state.h"
#include "engine/src/calibration/analysis.h"
#include "engine/src/calibration/run.h"

namespace nuvela::commands {

// What a run reaches besides its own inputs.
struct CalibrationTarget {
  app::EventSink* events = nullptr;
  // The engine whose settings the run replaces and whose Voice Lock it enrols; none: neither.
  std::shared_ptr<app::EngineState> engine;
  // Where the enrolled voiceprint goes (an error: it is not stored).
  Result<std::filesystem::path> voiceprint_path = Error("no voiceprint path");
  calibration::RunOptions options;
};

// The thread body over explicit targets (the program's run_calibration resolves them from the
// application handle). `cancel` is this run's own flag.
void run_calibration_with(const CalibrationTarget& target, app::CancelFlag cancel, std::optional<std::string> device,
                     std::filesystem::path report_path);

// The payloads of "calibration-progress", keys in ascending order.
app::Json recording_progress(float elapsed, float total);
app::Json analyzing_progress();
app::Json done_progress(const calibration::CalibrationReport& report);
app::Json error_progress(const std::string& message);
app::Json cancelled_progress();
void emit_calibration_progress(app::EventSink& events, const app::Json& progress);

// The engine that runs started from the page work on: the program registers its managed engine
// once at start-up. Without one a run still records, measures and stores its report.
void set_calibration_engine(std::shared_ptr<app::EngineState> engine);
std::shared_ptr<app::EngineState> calibration_engine();

}  // namespace nuvela::commands
