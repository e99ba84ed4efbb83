// The strict reader of calibration.json. Every breach gives no report and nothing more: the
// caller answers as if there had never been a calibration.
#include <array>
#include <cstdio>

#include "engine/src/calibration/report.h"
#include "platform/core/json_strict.h"

namespace nuvela::calibration {
namespace {

using Json = nlohmann::ordered_json;

// The values of a record's fields in declared order, from its object form (keys compared byte
// for byte, unknown keys skipped, every field required) or its array form (exactly one element
// per field).
template <size_t N>
std::optional<std::array<const Json*, N>> record_fields(const Json& v, const std::array<std::string_view, N>& keys) {
  // Starts as null pointers, which is how a missing key is found below. The pointers lead into
  // `v`, so the document has to outlive the returned array.
  std::array<const Json*, N> out{};
  if (v.is_array()) {
    // The array form has no names and position alone identifies a field, so a longer or shorter
    // array is refused.
    if (v.size() != N) return std::nullopt;
    for (size_t i = 0; i < N; ++i) out[i] = &v[i];
    return out;
  }
  if (!v.is_object()) return std::nullopt;
  // The strict parser has already refused a key given twice.
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (size_t i = 0; i < N; ++i) {
      // A key that matches no name sets nothing, which is how unknown keys are skipped.
      if (it.key() == keys[i]) out[i] = &it.value();
    }
  }
  for (const Json* field : out) {
    if (field == nullptr) return std::nullopt;
  }
  return out;
}

// An enumeration: its variant's exact name as a string, or an object with that name as its one
// key and null as the value.
template <typename E, size_t N>
std::optional<E> read_enum(const Json& v, const std::array<std::string_view, N>& names) {
  const std::string* name = nullptr;
  // The size is tested before begin() is read, so an empty object falls through to the refusal.
  // For {"High": null} the name is taken from the key, "High".
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = &v.begin().key();
  } else {
    return std::nullopt;
  }
  for (size_t i = 0; i < N; ++i) {
    // The position becomes the enumerator's value, so `names` has to follow the numeric order:
    // "High" at index 2 gives DenoiseStrength::High. Case counts, and "high" matches nothing.
    if (*name == names[i]) return E(i);
  }
  return std::nullopt;
}

// These lists repeat the names that the writer emits, in the order of the enumerators' values.
constexpr std::array<std::string_view, 4> kStrengthNames{"Low", "Medium", "High", "Auto"};
constexpr std::array<std::string_view, 3> kDistanceNames{"Close", "Medium", "Far"};

// Sets `out` from `v` when it reads; false on a breach.
bool read_into(const Json& v, float& out) {
  // The type of the target field selects the overload, so changing a field's type in the record
  // also changes what the reader accepts for it. On a breach the target keeps its old value.
  auto x = json::read_f32(v);
  if (x) out = *x;
  return x.has_value();
}
bool read_into(const Json& v, uint32_t& out) {
  auto x = json::read_u32(v);
  if (x) out = *x;
  return x.has_value();
}
bool read_into(const Json& v, uint64_t& out) {
  auto x = json::read_u64(v);
  if (x) out = *x;
  return x.has_value();
}
bool read_into(const Json& v, std::string& out) {
  auto x = json::read_string(v);
  if (x) out = std::move(*x);
  return x.has_value();
}

// On false, `c` may already be partly filled, as with the other record readers here; deserialize()
// then drops the whole report.
bool read_pipeline_config(const Json& v, PipelineConfig& c) {
  // The number in the template argument has to equal the number of keys. A larger one would
  // compile and leave empty names at the end, which an ordinary object could not satisfy.
  auto f = record_fields<5>(v, {"denoise_strength", "agc_target_rms", "agc_max_gain", "highpass_cutoff",
                                "limiter_threshold"});
  if (!f) return false;
  auto strength = read_enum<DenoiseStrength>(*(*f)[0], kStrengthNames);
  if (!strength) return false;
  c.denoise_strength = *strength;
  return read_into(*(*f)[1], c.agc_target_rms) && read_into(*(*f)[2], c.agc_max_gain) &&
         read_into(*(*f)[3], c.highpass_cutoff) && read_into(*(*f)[4], c.limiter_threshold);
}

// The indices below follow this key list, and the list also fixes the order of the array form.
// Index 6 is the clipping count, read as an integer and not as a float.
bool read_signal(const Json& v, SignalResult& s) {
  auto f = record_fields<9>(v, {"rms_db", "peak_db", "lufs_approx", "noise_floor_db", "snr_db", "dynamic_range_db",
                                "clipping_count", "clipping_pct", "headroom_db"});
  if (!f) return false;
  const auto& x = *f;
  return read_into(*x[0], s.rms_db) && read_into(*x[1], s.peak_db) && read_into(*x[2], s.lufs_approx) &&
         read_into(*x[3], s.noise_floor_db) && read_into(*x[4], s.snr_db) && read_into(*x[5], s.dynamic_range_db) &&
         read_into(*x[6], s.clipping_count) && read_into(*x[7], s.clipping_pct) && read_into(*x[8], s.headroom_db);
}

// The array form [-50.0, 120.0, "Medium"] reads as noise, reverberation and distance, in that
// order.
bool read_environment(const Json& v, EnvironmentResult& e) {
  auto f = record_fields<3>(v, {"background_noise_db", "reverb_ms", "distance"});
  if (!f) return false;
  auto distance = read_enum<Distance>(*(*f)[2], kDistanceNames);
  if (!distance) return false;
  e.distance = *distance;
  return read_into(*(*f)[0], e.background_noise_db) && read_into(*(*f)[1], e.reverb_ms);
}

bool read_speech(const Json& v, SpeechResult& s) {
  auto f = record_fields<7>(v, {"speaking_level_db", "speaking_consistency_db", "voice_energy_db", "spectrum_low",
                                "spectrum_mid", "spectrum_high", "fundamental_freq_hz"});
  if (!f) return false;
  const auto& x = *f;
  return read_into(*x[0], s.speaking_level_db) && read_into(*x[1], s.speaking_consistency_db) &&
         read_into(*x[2], s.voice_energy_db) && read_into(*x[3], s.spectrum_low) && read_into(*x[4], s.spectrum_mid) &&
         read_into(*x[5], s.spectrum_high) && read_into(*x[6], s.fundamental_freq_hz);
}

// An empty array is accepted and gives an empty list, but a single element that is not a string
// refuses the whole report.
bool read_recommendations(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const Json& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

}  // namespace

std::optional<CalibrationReport> CalibrationReport::deserialize(std::string_view text) {
  // `doc` owns the values that the field pointers below refer to, so it has to live until the last
  // field is read.
  const std::optional<Json> doc = json::parse_strict(text);
  if (!doc) return std::nullopt;
  auto f = record_fields<11>(*doc, {"device_name", "date", "score", "hardware_score", "environment_score",
                                    "speech_score", "recommendations", "pipeline_config", "signal", "environment",
                                    "speech"});
  if (!f) return std::nullopt;
  const auto& x = *f;
  CalibrationReport r;
  // The && chain reads from left to right and stops at the first breach. Whatever `r` holds by
  // then is discarded, so a caller never gets a partly read report.
  const bool ok = read_into(*x[0], r.device_name) && read_into(*x[1], r.date) && read_into(*x[2], r.score) &&
                  read_into(*x[3], r.hardware_score) && read_into(*x[4], r.environment_score) &&
                  read_into(*x[5], r.speech_score) && read_recommendations(*x[6], r.recommendations) &&
                  read_pipeline_config(*x[7], r.pipeline_config) && read_signal(*x[8], r.signal) &&
                  read_environment(*x[9], r.environment) && read_speech(*x[10], r.speech);
  if (!ok) return std::nullopt;
  return r;
}

std::optional<CalibrationReport> CalibrationReport::load(const std::filesystem::path& path) {
  // Binary mode passes the bytes on as stored, without any translation of line ends before the
  // strict parser sees them.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread gives 0 both at the end of the file and on an error, so the loop cannot tell them apart.
  // The flag has to be read before fclose ends the stream.
  const bool failed = std::ferror(f) != 0;  // a folder, or a read error part-way
  std::fclose(f);
  // Text read before an error is dropped, not parsed.
  if (failed) return std::nullopt;
  return deserialize(text);
}

}  // namespace nuvela::calibration
