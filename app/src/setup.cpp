#include "app/src/setup.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/src/account/account_state.h"
#include "app/src/commands/engine_active.h"
#include "app/src/commands/model_download.h"
#include "app/src/commands/paths.h"
#include "app/src/supervisor.h"
#include "app/src/task_pool.h"
#include "app/src/tray.h"
#include "app/src/updater.h"
#include "engine/src/voicelock/state.h"
#include "engine/src/voicelock/voiceprint.h"
#include "platform/core/log.h"
#include "platform/core/read_file.h"

namespace nuvela::app {
namespace {

constexpr const char* kLogTarget = "nuvela";
// No speaker model is larger; a bigger file is not read at all.
constexpr uintmax_t kMaxModelBytes = uintmax_t(64) << 20;

[[noreturn]] void fatal(AppHandle& app, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  app.exit(101);
}

// The system-microphone setting has no effect on this platform: the file is only read.
void read_system_mic_setting(AppHandle& app) {
  Result<std::filesystem::path> dir = app.app_data_dir();
  if (!dir) return;
  std::optional<std::string> text = read_whole_file(dir.value() / "system_mic.json");
  if (!text) return;
  Json setting = Json::parse(*text, nullptr, false);
  if (setting.is_object()) (void)setting.contains("enabled");
}

// The speaker model, when it is on disk and is the file we know; then the voiceprint, whether or
// not the model loaded. Runs without the engine lock.
void load_voice_lock(AppHandle& app, const std::shared_ptr<voicelock::VoiceLockState>& voicelock) {
  Result<std::filesystem::path> model_path = commands::voicelock_model_path(app);
  std::error_code ec;
  if (model_path && std::filesystem::exists(model_path.value(), ec)) {
    // A damaged or replaced file is never handed to the network loader.
    const uintmax_t size = std::filesystem::file_size(model_path.value(), ec);
    std::optional<std::string> bytes;
    if (!ec && size <= kMaxModelBytes) bytes = read_whole_file(model_path.value());
    if (!bytes) {
      NV_WARN(kLogTarget, "Voice Lock model load failed: " + model_path->string() + " cannot be read");
    } else if (commands::sha256_hex(*bytes) != commands::default_model_source().sha256) {
      NV_WARN(kLogTarget, "Voice Lock model load failed: " + std::string(commands::kCorruptModelText));
    } else {
      if (Status loaded = voicelock->load_model(model_path.value()); !loaded)
        NV_WARN(kLogTarget, "Voice Lock model load failed: " + loaded.error().message());
    }
  }
  // Every failure on the way to the voiceprint is silent: the user simply has none yet.
  Result<std::filesystem::path> voiceprint_path = commands::voiceprint_path(app);
  if (!voiceprint_path) return;
  if (std::optional<voicelock::Voiceprint> voiceprint = voicelock::read_voiceprint_file(voiceprint_path.value()))
    voicelock->set_voiceprint(std::move(*voiceprint));
}

}  // namespace

Status setup(ShellApp& app, ManagedState& state, const account::Service& account_service) {
  // The tray icon (off) and its menu; the page switches it through "tray_set_state".
  if (Status s = tray::build_tray(app); !s) return s;
  app.tray_updater = [](bool on) { return tray::update_tray(on); };

  if (Status s = supervisor::start_supervisor(state.state, commands::ENGINE_ACTIVE, app.events()); !s)
    fatal(app, "spawn supervisor: " + s.error().chain());

  if (!app.started_minimized()) app.show_main_window();

  runtime().spawn([&app] {
    updater::check_for_update(updater::UpdaterSettings::from_build(),
                              [&app](std::string_view event, const Json& payload) { app.events().emit(event, payload); });
  });

  Result<std::filesystem::path> app_dir = app.app_data_dir();
  if (!app_dir) fatal(app, app_dir.error().chain());  // "no app config dir"
  state.account = account::load_program_account_state(app_dir.value(), account_service);

  read_system_mic_setting(app);

  // The engine lock only long enough to take the Voice Lock state.
  std::shared_ptr<voicelock::VoiceLockState> voicelock = state.state->lock()->engine.voicelock();
  load_voice_lock(app, voicelock);
  return {};
}

}  // namespace nuvela::app
