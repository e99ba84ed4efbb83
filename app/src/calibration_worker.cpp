/*
 * Carries a calibration run from recording to stored report on the calling thread. The path is
 * linear: calibration::run records and measures, a failure ends the run with one event, and a
 * success hands its settings to the engine, its samples to the Voice Lock enrolment and its report
 * to disk. The payload builders shape what the page sees at each stage. Separately, a
 * mutex-guarded slot holds the registered engine; run_calibration_with does not read it but works
 * on the engine in its target.
 */
#include "app/src/calibration_worker.h"

#include <mutex>
#include <system_error>

#include "engine/src/voicelock/enrol.h"
#include "engine/src/voicelock/voiceprint.h"
#include "platform/core/log.h"

namespace nuvela::commands {

namespace {
constexpr const char* kTarget = "nuvela::commands";
constexpr const char* kProgressEvent = "calibration-progress";

std::mutex engine_mutex;
std::shared_ptr<app::EngineState> registered_engine;

app::Json typed(const char* type) {
  app::Json v = app::Json::object();
  v["type"] = type;
  return v;
}
}  // namespace

// An elapsed of 0.1f goes out as about 0.10000000149, not as 0.1.
app::Json recording_progress(float elapsed, float total) {
  app::Json v = app::Json::object();
  v["elapsed"] = double(elapsed);  // widened as it is, not rounded to its shortest f32 form
  v["total"] = double(total);
  v["type"] = "recording";
  return v;
}

app::Json analyzing_progress() { return typed("analyzing"); }

app::Json done_progress(const calibration::CalibrationReport& report) {
  app::Json v = app::Json::object();
  // The report crosses into app::Json through its JSON text, dumped and parsed again.
  v["report"] = app::Json::parse(report.to_value().dump());
  v["type"] = "done";
  return v;
}

app::Json error_progress(const std::string& message) {
  app::Json v = app::Json::object();
  v["message"] = message;
  v["type"] = "error";
  return v;
}

app::Json cancelled_progress() { return typed("cancelled"); }

void emit_calibration_progress(app::EventSink& events, const app::Json& progress) {
  events.emit(kProgressEvent, progress);
}

void set_calibration_engine(std::shared_ptr<app::EngineState> engine) {
  std::lock_guard lock(engine_mutex);
  registered_engine = std::move(engine);
}

// Returns a shared copy, so the caller keeps the engine alive after the mutex is released; null
// until one is registered.
std::shared_ptr<app::EngineState> calibration_engine() {
  std::lock_guard lock(engine_mutex);
  return registered_engine;
}

void run_calibration_with(const CalibrationTarget& target, app::CancelFlag cancel, std::optional<std::string> device,
                     std::filesystem::path report_path) {
  // `events` must be set by the caller and outlive the run; its default is null and it is used
  // here unchecked.
  app::EventSink& events = *target.events;
  Result<calibration::RunOutcome> outcome = calibration::run(
      device, calibration::kCalibrationSeconds, *cancel,
      [&](float elapsed, float total) { emit_calibration_progress(events, recording_progress(elapsed, total)); },
      target.options);
  if (!outcome) {
    // A run stopped by its flag never shows the failure that followed.
    if (cancel->load()) emit_calibration_progress(events, cancelled_progress());
    else emit_calibration_progress(events, error_progress(outcome.error().message()));
    return;
  }
  const calibration::CalibrationReport& report = outcome.value().report;
  emit_calibration_progress(events, analyzing_progress());

  // The engine lock only for the settings; Voice Lock is used after it is released.
  std::shared_ptr<voicelock::VoiceLockState> voicelock;
  // This 3 never reaches an enrolment: without an engine `voicelock` stays null and the block
  // below is skipped.
  uint8_t strength = 3;
  if (target.engine) {
    auto engine = target.engine->lock();
    engine->engine.apply_pipeline_config(report.pipeline_config);
    voicelock = engine->engine.voicelock();
    // Capped for the enrolment only: an engine strength of 5 is passed on as 3, and the engine
    // keeps its own.
    strength = std::min<uint8_t>(engine->engine.strength(), 3);
  }

  if (voicelock && voicelock->model_loaded.load()) {
    Result<voicelock::Voiceprint> vp =
        voicelock::enroll_from_recording(*voicelock, outcome.value().samples, report.pipeline_config, strength);
    if (vp) {
      if (target.voiceprint_path) {
        const std::filesystem::path& path = target.voiceprint_path.value();
        // The error_code overload reports a failed folder creation without throwing out of the
        // thread body.
        std::error_code ec;
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
        (void)voicelock::write_voiceprint_file(path, vp.value());  // a failure keeps the old file
      }
      events.emit("voicelock-enrolled", app::Json(true));
    } else {
      // A failed enrolment is only logged; the new settings stay applied and the run still ends
      // with "done".
      NV_WARN(kTarget, "Voice Lock enrollment failed: " + vp.error().message());
    }
  }

  (void)report.save(report_path);  // replaced whole or not at all; a failure is not reported
  // Sent after the save, so a listener that reloads the report on "done" does not overtake the
  // write.
  emit_calibration_progress(events, done_progress(report));
}

}  // namespace nuvela::commands
