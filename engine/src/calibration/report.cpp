/*
 * Writes a report as JSON text and as a DOM value. Both text layouts go through serialize(), which
 * opens the outer object and lets the section writers add their entries to the same writer.
 * to_value() builds the same fields separately, so a new field has to be added in both places and
 * in the key lists of report_loader.cpp. save() stores the indented text.
 */
#include "engine/src/calibration/report.h"

#include <system_error>

#include "platform/core/atomic_file.h"

namespace nuvela::calibration {

// These names have to match kDistanceNames in report_loader.cpp, or a saved report is refused when
// it is read back. The return after the switch serves values outside the enumeration.
std::string_view distance_name(Distance d) {
  switch (d) {
    case Distance::Close: return "Close";
    case Distance::Medium: return "Medium";
    case Distance::Far: return "Far";
  }
  return "Close";
}

// Writes a key first, so the writer must be inside an open object. An empty list still gives the
// key with an empty array, which the reader needs because it refuses a report without this field.
void CalibrationReport::serialize_recommendations(json::Writer& w) const {
  w.key("recommendations");
  w.begin_array();
  for (const std::string& text : recommendations) w.string(text);
  w.end_array();
}

void CalibrationReport::serialize_pipeline_config(json::Writer& w) const {
  const PipelineConfig& c = pipeline_config;
  w.key("pipeline_config");
  w.begin_object();
  w.key("denoise_strength");
  // The strength is stored by name, not by number, and the reader accepts just the names listed in
  // kStrengthNames.
  w.string(denoise_strength_name(c.denoise_strength));
  w.key("agc_target_rms");
  w.f32(c.agc_target_rms);
  w.key("agc_max_gain");
  w.f32(c.agc_max_gain);
  w.key("highpass_cutoff");
  w.f32(c.highpass_cutoff);
  w.key("limiter_threshold");
  w.f32(c.limiter_threshold);
  w.end_object();
}

// The key spellings have to equal those in read_signal, which compares them byte for byte.
void CalibrationReport::serialize_signal(json::Writer& w) const {
  const SignalResult& s = signal;
  w.key("signal");
  w.begin_object();
  w.key("rms_db");
  w.f32(s.rms_db);
  w.key("peak_db");
  w.f32(s.peak_db);
  w.key("lufs_approx");
  w.f32(s.lufs_approx);
  w.key("noise_floor_db");
  w.f32(s.noise_floor_db);
  w.key("snr_db");
  w.f32(s.snr_db);
  w.key("dynamic_range_db");
  w.f32(s.dynamic_range_db);
  w.key("clipping_count");
  // The one integer of this record; the reader takes it back through its 64-bit overload.
  w.u64(s.clipping_count);
  w.key("clipping_pct");
  w.f32(s.clipping_pct);
  w.key("headroom_db");
  w.f32(s.headroom_db);
  w.end_object();
}

void CalibrationReport::serialize_environment(json::Writer& w) const {
  w.key("environment");
  w.begin_object();
  w.key("background_noise_db");
  w.f32(environment.background_noise_db);
  w.key("reverb_ms");
  w.f32(environment.reverb_ms);
  w.key("distance");
  w.string(distance_name(environment.distance));
  w.end_object();
}

void CalibrationReport::serialize_speech(json::Writer& w) const {
  const SpeechResult& s = speech;
  w.key("speech");
  w.begin_object();
  w.key("speaking_level_db");
  w.f32(s.speaking_level_db);
  w.key("speaking_consistency_db");
  w.f32(s.speaking_consistency_db);
  w.key("voice_energy_db");
  w.f32(s.voice_energy_db);
  w.key("spectrum_low");
  w.f32(s.spectrum_low);
  w.key("spectrum_mid");
  w.f32(s.spectrum_mid);
  w.key("spectrum_high");
  w.f32(s.spectrum_high);
  w.key("fundamental_freq_hz");
  w.f32(s.fundamental_freq_hz);
  w.end_object();
}

// The eleven entries written here are the eleven that deserialize() requires, so leaving one out
// makes the saved file unreadable as a report. The section writers have to be called before
// end_object() closes the outer object.
std::string CalibrationReport::serialize(json::Layout layout) const {
  json::Writer w(layout);
  w.begin_object();
  w.key("device_name");
  w.string(device_name);
  w.key("date");
  w.string(date);
  w.key("score");
  w.u64(score);
  w.key("hardware_score");
  w.u64(hardware_score);
  w.key("environment_score");
  w.u64(environment_score);
  w.key("speech_score");
  w.u64(speech_score);
  serialize_recommendations(w);
  serialize_pipeline_config(w);
  serialize_signal(w);
  serialize_environment(w);
  serialize_speech(w);
  w.end_object();
  return w.take();
}

std::string CalibrationReport::to_pretty_json() const { return serialize(json::Layout::Pretty); }

// Static, so that a caller without a report can still ask for a reply and get the JSON literal
// null.
std::string CalibrationReport::to_compact_json(const std::optional<CalibrationReport>& report) {
  return report ? report->serialize(json::Layout::Compact) : "null";
}

Status CalibrationReport::save(const std::filesystem::path& path) const {
  // A bare file name such as "calibration.json" has no parent, so there is no folder to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    // The overload with an error code does not throw on a filesystem failure, so control still
    // reaches the write, whose status is what the caller gets.
    std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows in the write
  }
  return write_file_atomically(path, to_pretty_json());
}

nlohmann::json CalibrationReport::to_value() const {
  using json::widened;
  nlohmann::json v = nlohmann::json::object();
  v["device_name"] = device_name;
  v["date"] = date;
  v["score"] = score;
  v["hardware_score"] = hardware_score;
  v["environment_score"] = environment_score;
  v["speech_score"] = speech_score;
  // The array is set before the loop so that an empty list appears as [] and not as a missing key.
  v["recommendations"] = nlohmann::json::array();
  for (const std::string& text : recommendations) v["recommendations"].push_back(text);
  // The library makes an object of a braced list when each element is a pair that starts with a
  // string; one element of another shape would turn the whole value into an array.
  v["pipeline_config"] = {
      {"denoise_strength", std::string(denoise_strength_name(pipeline_config.denoise_strength))},
      {"agc_target_rms", widened(pipeline_config.agc_target_rms)},
      {"agc_max_gain", widened(pipeline_config.agc_max_gain)},
      {"highpass_cutoff", widened(pipeline_config.highpass_cutoff)},
      {"limiter_threshold", widened(pipeline_config.limiter_threshold)},
  };
  v["signal"] = {
      {"rms_db", widened(signal.rms_db)},
      {"peak_db", widened(signal.peak_db)},
      {"lufs_approx", widened(signal.lufs_approx)},
      {"noise_floor_db", widened(signal.noise_floor_db)},
      {"snr_db", widened(signal.snr_db)},
      {"dynamic_range_db", widened(signal.dynamic_range_db)},
      {"clipping_count", signal.clipping_count},
      {"clipping_pct", widened(signal.clipping_pct)},
      {"headroom_db", widened(signal.headroom_db)},
  };
  v["environment"] = {
      {"background_noise_db", widened(environment.background_noise_db)},
      {"reverb_ms", widened(environment.reverb_ms)},
      {"distance", std::string(distance_name(environment.distance))},
  };
  v["speech"] = {
      {"speaking_level_db", widened(speech.speaking_level_db)},
      {"speaking_consistency_db", widened(speech.speaking_consistency_db)},
      {"voice_energy_db", widened(speech.voice_energy_db)},
      {"spectrum_low", widened(speech.spectrum_low)},
      {"spectrum_mid", widened(speech.spectrum_mid)},
      {"spectrum_high", widened(speech.spectrum_high)},
      {"fundamental_freq_hz", widened(speech.fundamental_freq_hz)},
  };
  return v;
}

}  // namespace nuvela::calibration
