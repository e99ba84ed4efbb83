/*
 * Carries out one calibration on the calling thread: it finds the microphone, records, reports
 * progress at each tick and passes the samples to analyze_recording. The call blocks while the
 * recording runs. The cancel flag is polled once per tick and no longer looked at once the
 * analysis begins. A success returns the samples along with the report.
 */
#include "engine/src/calibration/run.h"

#include <algorithm>
#include <thread>

#include "engine/src/calibration/analysis.h"
#include "engine/src/devices.h"
#include "engine/src/recording.h"
#include "platform/core/log.h"

namespace nuvela::calibration {

namespace {
constexpr const char* kTarget = "nuvela_engine::calibration";
}  // namespace

Result<RunOutcome> run(const std::optional<std::string>& device, float seconds, const std::atomic<bool>& cancel,
                       const ProgressCallback& progress, RunOptions options) {
  Result<audio::Device> found = capture::find_input_device(device);
  if (!found) return found.take_error();
  std::string name = kUnknownDevice;
  // A device whose name cannot be read is still used, under the fallback name.
  if (Result<std::string> n = found.value().name()) name = n.value();

  Result<capture::RecordingStream> started = capture::start_recording(found.value(), seconds, std::nullopt);
  if (!started) return Error("Failed to start calibration recording", started.take_error());
  capture::RecordingStream stream = std::move(started.value());
  NV_INFO(kTarget, "Calibration recording started", {"duration_secs", seconds}, {"device", name},
          {"rate", stream.sample_rate()});

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(options.tick);
    // Tested first after the sleep, so a cancellation wins over a stream error or a finished
    // recording in the same tick.
    if (cancel.load()) {
      stream.finish();  // the samples go unused
      return Error(kCancelledText);
    }
    // A vanished or failing microphone: the stream is dropped and nothing is analysed.
    if (std::optional<std::string> err = stream.error()) return Error(*err);
    const float elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
    // The time is capped, so a tick at 15.03 s of a 15 s run reports 15. Reporting before the exit
    // test lets the last tick be seen too.
    if (progress) progress(std::min(elapsed, seconds), seconds);
    if (elapsed >= seconds || stream.done()) break;
  }

  std::vector<float> samples = stream.finish();
  NV_INFO(kTarget, "Calibration recording complete", {"samples", samples.size()});
  // The analysis reads `samples` in place, so they can be moved out only after it returns.
  Result<CalibrationReport> report = analyze_recording(name, samples);
  if (!report) return report.take_error();
  return RunOutcome{std::move(report.value()), std::move(samples)};
}

}  // namespace nuvela::calibration
