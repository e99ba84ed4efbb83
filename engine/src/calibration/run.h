#pragma once
// A whole calibration reading: opens the microphone, records while it reports progress and
// watches the cancel flag, then analyses the recording into the report.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/calibration/report.h"
#include "platform/core/error.h"

namespace nuvela::calibration {

// The text a cancelled run fails with; the worker shows "cancelled" in its place.
inline constexpr const char* kCancelledText = "Calibration cancelled by user";
// The name of a device that cannot tell its own.
inline constexpr const char* kUnknownDevice = "Unknown";

struct RunOutcome {
  CalibrationReport report;
  std::vector<float> samples;  // the analysed recording, mono 48 kHz
};

// Called once per tick with (seconds since the recording began capped at `total`, `total`).
using ProgressCallback = std::function<void(float elapsed, float total)>;

struct RunOptions {
  // Between two looks at the cancel flag and the stream, each followed by one progress call.
  std::chrono::milliseconds tick{500};
};

// `device`: the exact name, none for the default input. Fails with the device lookup's text,
// "Failed to start calibration recording", the stream's error text, kCancelledText, or the
// analysis's texts (no signal, not enough speech).
Result<RunOutcome> run(const std::optional<std::string>& device, float seconds, const std::atomic<bool>& cancel,
                       const ProgressCallback& progress, RunOptions options = {});

}  // namespace nuvela::calibration
