/*
 * Builds the paths of the program's files by joining fixed names to the application-data folder,
 * passing on the error when that folder cannot be resolved.
 */
#include "app/src/commands/paths.h"

namespace nuvela::commands {
namespace {

// `relative` must not be absolute: the path operator / would then drop the folder.
Result<std::filesystem::path> in_app_data(const app::AppHandle& app, const std::filesystem::path& relative) {
  Result<std::filesystem::path> dir = app.app_data_dir();
  if (!dir) return dir.take_error();
  return dir.value() / relative;
}

}  // namespace

Result<std::filesystem::path> calibration_path(const app::AppHandle& app) {
  return in_app_data(app, "calibration.json");
}

Result<std::filesystem::path> voicelock_model_path(const app::AppHandle& app) {
  return in_app_data(app, std::filesystem::path("models") / "speaker_resnet34.onnx");
}

Result<std::filesystem::path> voiceprint_path(const app::AppHandle& app) {
  return in_app_data(app, "voiceprint.json");
}

}  // namespace nuvela::commands
