#pragma once
// The calibration report: which microphone was measured and when, four scores, the advice for
// the user, the settings the run applied and the three measurement records. Plain values, built
// once per run and afterwards only copied, written and read.
//
// It has one JSON schema and three layouts: the file layout (calibration.json, indented), the
// reply layout (compact, for the page's "get_last_calibration") and the value form (a DOM with
// sorted keys and floats widened to 64 bits, carried by the "done" progress event).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/src/calibration/pipeline_config.h"
#include "platform/core/error.h"
#include "platform/core/json_text.h"

namespace nuvela::calibration {

enum class Distance : uint8_t { Close = 0, Medium = 1, Far = 2 };

struct SignalResult {
  float rms_db = 0.0f;
  float peak_db = 0.0f;
  float lufs_approx = 0.0f;
  float noise_floor_db = 0.0f;
  float snr_db = 0.0f;
  float dynamic_range_db = 0.0f;
  uint64_t clipping_count = 0;
  float clipping_pct = 0.0f;
  float headroom_db = 0.0f;
  bool operator==(const SignalResult&) const = default;
};

struct EnvironmentResult {
  float background_noise_db = 0.0f;
  float reverb_ms = 0.0f;
  Distance distance = Distance::Close;
  bool operator==(const EnvironmentResult&) const = default;
};

struct SpeechResult {
  float speaking_level_db = 0.0f;
  float speaking_consistency_db = 0.0f;
  float voice_energy_db = 0.0f;
  float spectrum_low = 0.0f;
  float spectrum_mid = 0.0f;
  float spectrum_high = 0.0f;
  float fundamental_freq_hz = 0.0f;
  bool operator==(const SpeechResult&) const = default;
};

std::string_view distance_name(Distance d);

struct CalibrationReport {
  std::string device_name;
  std::string date;  // whole seconds since 1970-01-01 00:00 UTC, decimal digits
  uint32_t score = 0;
  uint32_t hardware_score = 0;
  uint32_t environment_score = 0;
  uint32_t speech_score = 0;
  std::vector<std::string> recommendations;
  PipelineConfig pipeline_config;
  SignalResult signal;
  EnvironmentResult environment;
  SpeechResult speech;

  bool operator==(const CalibrationReport&) const = default;

  // The file layout: two spaces per level, no line break after the closing brace.
  std::string to_pretty_json() const;
  // The reply layout: no whitespace at all; "null" without a report.
  static std::string to_compact_json(const std::optional<CalibrationReport>& report);
  // The value form: keys sorted at every level, floats widened to 64 bits (null when not finite).
  nlohmann::json to_value() const;

  // Reads a report from JSON text under the strict rules: valid UTF-8, no byte-order mark, only
  // whitespace after the value, every field present and of its kind, no key given twice; records
  // as objects (unknown keys skipped) or as arrays in field order; enumerations as their name or
  // as {"Name": null}. Any breach gives no report.
  static std::optional<CalibrationReport> deserialize(std::string_view text);
  // Reads the file at `path` and deserializes it; a missing or unreadable file gives no report.
  // Nothing is logged and nothing is cached.
  static std::optional<CalibrationReport> load(const std::filesystem::path& path);
  // Stores the file layout at `path`, creating its folder when missing. The old file is replaced
  // whole (a temporary file renamed over it), so a failed or interrupted write leaves it intact
  // and a reader never sees half a report.
  Status save(const std::filesystem::path& path) const;

  // The per-entry writers of the two text layouts: each writes its key and its nested value.
  void serialize_recommendations(json::Writer& w) const;
  void serialize_pipeline_config(json::Writer& w) const;
  void serialize_signal(json::Writer& w) const;
  void serialize_environment(json::Writer& w) const;
  void serialize_speech(json::Writer& w) const;

 private:
  std::string serialize(json::Layout layout) const;
};

}  // namespace nuvela::calibration
