#pragma once
// The calibration run's thread body: records the microphone while it reports progress and watches
// its cancel flag, measures, applies the derived settings, enrols the voice, stores the report
// at `report_path`, and ends with exactly one final "calibration-progress" event ("done",
// "error" or "cancelled"). Every outcome leaves as an event.
#include <filesystem>
#include <optional>
#include <string>

#include "app/src/app_handle.h"
#include "app/src/managed_state.h"

namespace nuvela::commands {

// `device`: the microphone's exact name; none: the system's default input.
void run_calibration(app::AppHandle& app, app::CancelFlag cancel, std::optional<std::string> device,
                     std::filesystem::path report_path);

}  // namespace nuvela::commands
