#pragma once
// Starting and cancelling a calibration, and the stored report.
#include <string>

#include "app/src/app_handle.h"
#include "app/src/json.h"
#include "app/src/managed_state.h"

namespace nuvela::commands {

using app::AppHandle;
using app::CalibrationCancelFlag;
using app::Json;

Result<Json> start_calibration(AppHandle& app, CalibrationCancelFlag& cancel, const std::string& device_name);
Result<Json> cancel_calibration(CalibrationCancelFlag& cancel);
Result<Json> get_last_calibration(AppHandle& app);

}  // namespace nuvela::commands
