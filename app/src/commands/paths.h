#pragma once
// Where the program keeps its files in the per-user application-data folder. Resolving a path
// creates nothing and does not look at the disk.
#include <filesystem>

#include "app/src/app_handle.h"
#include "platform/core/error.h"

namespace nuvela::commands {

// calibration.json: the last calibration report.
Result<std::filesystem::path> calibration_path(const app::AppHandle& app);
// models/speaker_resnet34.onnx: the speaker-embedding network.
Result<std::filesystem::path> voicelock_model_path(const app::AppHandle& app);
// voiceprint.json: the enrolled voice.
Result<std::filesystem::path> voiceprint_path(const app::AppHandle& app);

}  // namespace nuvela::commands
