// Voice Lock status, its switch and the speaker-model download. The engine lock is held only to
// take a reference to the shared Voice Lock state; everything else runs without it.
#include "app/src/commands/voicelock.h"

#include <filesystem>
#include <memory>

#include "app/src/commands/model_download.h"
#include "app/src/commands/paths.h"
#include "platform/core/log.h"

namespace nuvela::commands {
namespace {

constexpr const char* kTarget = "nuvela::commands";

std::shared_ptr<voicelock::VoiceLockState> voicelock_state(EngineState& state) {
  return state.lock()->engine.voicelock();
}

}  // namespace

Result<Json> voicelock_status(EngineState& state) {
  const std::shared_ptr<voicelock::VoiceLockState> vl = voicelock_state(state);
  Json reply = Json::object();
  reply["model_present"] = vl->model_loaded.load();
  reply["enrolled"] = vl->enrolled.load();
  reply["enabled"] = vl->enabled->load();
  // Kept in thousandths.
  reply["similarity"] = app::f32(float(vl->similarity->load()) / 1000.0f);
  return reply;
}

Result<Json> voicelock_set_enabled(EngineState& state, bool enabled) {
  const std::shared_ptr<voicelock::VoiceLockState> vl = voicelock_state(state);
  if (enabled) {
    if (!vl->model_loaded.load()) return Error("Modèle vocal non installé.");
    if (!vl->enrolled.load()) return Error("Voix non enrôlée — lancez une calibration.");
    vl->enabled->store(true);
    return Json();
  }
  vl->enabled->store(false);
  // The worker starts afresh on a new generation; the gate stops attenuating at once.
  vl->generation.fetch_add(1);
  vl->verdict->store_state(voicelock::SpeakerState::Unknown);
  return Json();
}

Result<Json> voicelock_download_model(AppHandle& app, EngineState& state) {
  Result<std::filesystem::path> model_path = voicelock_model_path(app);
  if (!model_path) return model_path.take_error();
  Result<bool> downloaded = ensure_model_file(model_path.value(), default_model_source());
  if (!downloaded) return downloaded.take_error();
  if (downloaded.value()) NV_INFO(kTarget, "Speaker model downloaded", {"path", model_path->string()});

  const std::shared_ptr<voicelock::VoiceLockState> vl = voicelock_state(state);
  // TODO(vl): load the model and reinstall the stored voiceprint.
  return Json();
}

}  // namespace nuvela::commands
