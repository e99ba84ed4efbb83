// Voice Lock status, its switch and the speaker-model download. The engine lock is held only to
// take a reference to the shared Voice Lock state; everything else runs without it.
#include "app/src/commands/voicelock.h"

#include <filesystem>
#include <memory>

#include "app/src/commands/paths.h"
#include "engine/src/voicelock/state.h"
#include "engine/src/voicelock/voiceprint.h"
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
  if (!enabled) {
    vl->switch_off();
    return Json();
  }
  Status on = vl->switch_on();
  if (!on) return on.take_error();
  return Json();
}

Result<Json> voicelock_download_model(AppHandle& app, EngineState& state, const ModelSource& source) {
  Result<std::filesystem::path> model_path = voicelock_model_path(app);
  if (!model_path) return model_path.take_error();
  Result<bool> downloaded = ensure_model_file(model_path.value(), source);
  if (!downloaded) return downloaded.take_error();
  if (downloaded.value()) NV_INFO(kTarget, "Speaker model downloaded", {"path", model_path->string()});

  // Loaded afresh even when the file was there already; the stored voiceprint goes back in with
  // it (which restarts the worker).
  const std::shared_ptr<voicelock::VoiceLockState> vl = voicelock_state(state);
  Status loaded = vl->load_model(model_path.value());
  if (!loaded) return loaded.take_error();
  if (Result<std::filesystem::path> print = voiceprint_path(app)) {
    if (std::optional<voicelock::Voiceprint> v = voicelock::read_voiceprint_file(print.value()))
      vl->set_voiceprint(std::move(*v));
  }
  return Json();
}

Result<Json> voicelock_download_model(AppHandle& app, EngineState& state) {
  return voicelock_download_model(app, state, default_model_source());
}

}  // namespace nuvela::commands
