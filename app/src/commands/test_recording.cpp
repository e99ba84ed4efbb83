// The microphone test: record a few seconds, keep the recording, play either copy. Recording and
// playback run without any lock of the program; the locks are held only to copy or swap.
#include "app/src/commands/test_recording.h"

#include <optional>
#include <vector>

#include "app/src/commands/recording_duration.h"
#include "app/src/commands/strength.h"
#include "engine/src/test_recorder.h"

namespace nuvela::commands {
namespace {

enum class Copy { Original, Cleaned };

Result<Json> play_copy(RecordingState& recording, Copy which) {
  std::vector<float> samples;
  {
    auto kept = recording.lock();
    if (!kept->has_value()) return Error("No recording available");
    samples = which == Copy::Original ? (*kept)->original : (*kept)->cleaned;
  }
  Status played = test_recorder::play(samples);
  if (!played) return played.take_error();
  return Json();
}

}  // namespace

Result<Json> test_record(EngineState& state, RecordingState& recording, const std::string& device_name,
                         double duration_secs, const std::string& strength) {
  // Unlike the strength switch, any other name (also "auto") renders with the automatic strength.
  const uint8_t code = strength_code(strength).value_or(kStrengthAuto);
  const float seconds = recording_seconds(duration_secs);
  std::optional<std::string> device;
  if (!device_name.empty()) device = device_name;
  const PipelineConfig config = state.lock()->engine.pipeline_config();

  Result<test_recorder::Recording> made = test_recorder::record(device, seconds, code, config);
  if (!made) return made.take_error();

  auto kept = recording.lock();
  *kept = std::move(made.value());
  const size_t samples = (*kept)->original.size();
  Json reply = Json::object();
  reply["duration_secs"] = app::f32(float(samples) / float((*kept)->sample_rate));
  reply["samples"] = uint64_t(samples);
  return reply;
}

Result<Json> test_play_original(RecordingState& recording) { return play_copy(recording, Copy::Original); }

Result<Json> test_play_cleaned(RecordingState& recording) { return play_copy(recording, Copy::Cleaned); }

Result<Json> test_has_recording(RecordingState& recording) { return Json(recording.lock()->has_value()); }

}  // namespace nuvela::commands
