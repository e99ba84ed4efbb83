/*
 * Pins the calibration report's text forms byte for byte and the rules its reader applies. One
 * fixed report feeds nearly everything: it is written in pretty, compact and sorted-key form and
 * compared with literals, read back for equality, and edited as text into inputs that must be
 * accepted or refused. The last test takes the same report through a real file, including a
 * damaged file and a failed save. Changing fixed_report therefore means changing the three
 * literals and the fragments that the edits search for.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "engine/src/calibration/report.h"
#include "platform/core/json_text.h"

namespace nuvela::calibration {
namespace {

// The values cover the awkward cases of the writer: quotes, a backslash, a tab and two-byte
// characters in the name, floats small and large enough for exponents (1e-7, 1e13), a negative
// zero, and floats such as -24.191 that have no exact binary form.
CalibrationReport fixed_report() {
  CalibrationReport r;
  // A hex escape runs on for as long as hex digits follow. The plain t after \xA9 is not one, so
  // it ends the escape; a letter from a to f there would be swallowed.
  r.device_name = "Micro \"USB\" \\ \t\xC3\xA9t\xC3\xA9";
  r.date = "1765000000";
  r.score = 72;
  r.hardware_score = 80;
  r.environment_score = 65;
  r.speech_score = 70;
  r.recommendations = {"Saturation detectee. Reduisez le gain du microphone.",
                       "Voix non detectee. Assurez-vous de parler pendant la calibration."};
  // Designated initialisers must follow the declaration order, where denoise_strength comes last.
  // The written text puts it first, so the two orders must not be confused.
  r.pipeline_config = {.agc_target_rms = 0.15f, .agc_max_gain = 20.0f, .highpass_cutoff = 80.0f,
                       .limiter_threshold = 0.9f, .denoise_strength = DenoiseStrength::Medium};
  r.signal = {.rms_db = -23.5f, .peak_db = -0.5f, .lufs_approx = -24.191f, .noise_floor_db = -62.25f,
              .snr_db = 35.0f, .dynamic_range_db = 61.75f, .clipping_count = 12, .clipping_pct = 0.0016666667f,
              .headroom_db = 0.5f};
  r.environment = {.background_noise_db = -62.25f, .reverb_ms = 1e-7f, .distance = Distance::Medium};
  r.speech = {.speaking_level_db = -20.0f, .speaking_consistency_db = 4.0f, .voice_energy_db = 1e13f,
              .spectrum_low = 0.1f, .spectrum_mid = 0.0f, .spectrum_high = -0.0f, .fundamental_freq_hz = 200.0f};
  return r;
}

// In the raw string the backslashes are part of the expected JSON. Whole floats keep a ".0" while
// integers have none, a large exponent carries a plus sign (1e+13), and the text ends at the brace
// without a newline.
constexpr char kPretty[] = R"({
  "device_name": "Micro \"USB\" \\ \tété",
  "date": "1765000000",
  "score": 72,
  "hardware_score": 80,
  "environment_score": 65,
  "speech_score": 70,
  "recommendations": [
    "Saturation detectee. Reduisez le gain du microphone.",
    "Voix non detectee. Assurez-vous de parler pendant la calibration."
  ],
  "pipeline_config": {
    "denoise_strength": "Medium",
    "agc_target_rms": 0.15,
    "agc_max_gain": 20.0,
    "highpass_cutoff": 80.0,
    "limiter_threshold": 0.9
  },
  "signal": {
    "rms_db": -23.5,
    "peak_db": -0.5,
    "lufs_approx": -24.191,
    "noise_floor_db": -62.25,
    "snr_db": 35.0,
    "dynamic_range_db": 61.75,
    "clipping_count": 12,
    "clipping_pct": 0.0016666667,
    "headroom_db": 0.5
  },
  "environment": {
    "background_noise_db": -62.25,
    "reverb_ms": 1e-7,
    "distance": "Medium"
  },
  "speech": {
    "speaking_level_db": -20.0,
    "speaking_consistency_db": 4.0,
    "voice_energy_db": 1e+13,
    "spectrum_low": 0.1,
    "spectrum_mid": 0.0,
    "spectrum_high": -0.0,
    "fundamental_freq_hz": 200.0
  }
})";

// The same key order and number forms as the pretty text, with no spaces or line breaks between
// tokens. The adjacent literals join into one string.
constexpr char kCompact[] =
    R"({"device_name":"Micro \"USB\" \\ \tété","date":"1765000000","score":72,"hardware_score":80,)"
    R"("environment_score":65,"speech_score":70,"recommendations":["Saturation detectee. Reduisez le gain du )"
    R"(microphone.","Voix non detectee. Assurez-vous de parler pendant la calibration."],"pipeline_config":)"
    R"({"denoise_strength":"Medium","agc_target_rms":0.15,"agc_max_gain":20.0,"highpass_cutoff":80.0,)"
    R"("limiter_threshold":0.9},"signal":{"rms_db":-23.5,"peak_db":-0.5,"lufs_approx":-24.191,)"
    R"("noise_floor_db":-62.25,"snr_db":35.0,"dynamic_range_db":61.75,"clipping_count":12,)"
    R"("clipping_pct":0.0016666667,"headroom_db":0.5},"environment":{"background_noise_db":-62.25,)"
    R"("reverb_ms":1e-7,"distance":"Medium"},"speech":{"speaking_level_db":-20.0,"speaking_consistency_db":4.0,)"
    R"("voice_energy_db":1e+13,"spectrum_low":0.1,"spectrum_mid":0.0,"spectrum_high":-0.0,"fundamental_freq_hz":200.0}})";

constexpr char kValue[] =
    R"({"date":"1765000000","device_name":"Micro \"USB\" \\ \tété","environment":{"background_noise_db":-62.25,)"
    R"("distance":"Medium","reverb_ms":1.0000000116860974e-7},"environment_score":65,"hardware_score":80,)"
    R"("pipeline_config":{"agc_max_gain":20.0,"agc_target_rms":0.15000000596046448,"denoise_strength":"Medium",)"
    R"("highpass_cutoff":80.0,"limiter_threshold":0.8999999761581421},"recommendations":["Saturation detectee. )"
    R"(Reduisez le gain du microphone.","Voix non detectee. Assurez-vous de parler pendant la calibration."],)"
    R"("score":72,"signal":{"clipping_count":12,"clipping_pct":0.0016666667070239782,"dynamic_range_db":61.75,)"
    R"("headroom_db":0.5,"lufs_approx":-24.19099998474121,"noise_floor_db":-62.25,"peak_db":-0.5,"rms_db":-23.5,)"
    R"("snr_db":35.0},"speech":{"fundamental_freq_hz":200.0,"speaking_consistency_db":4.0,"speaking_level_db":-20.0,)"
    R"("spectrum_high":-0.0,"spectrum_low":0.10000000149011612,"spectrum_mid":0.0,"voice_energy_db":9999999827968.0},)"
    R"("speech_score":70})";

TEST(CalibrationReport, ThreeFormsMatchHandCheckedBytes) {
  const CalibrationReport r = fixed_report();
  EXPECT_EQ(r.to_pretty_json(), kPretty);
  EXPECT_EQ(CalibrationReport::to_compact_json(r), kCompact);
  // An absent report is written as JSON null, but the reader refuses "null" as a report, as the
  // table below checks.
  EXPECT_EQ(CalibrationReport::to_compact_json(std::nullopt), "null");
  EXPECT_EQ(json::dump(r.to_value()), kValue);
}

TEST(CalibrationReport, EmptyListAndNonFiniteValues) {
  CalibrationReport r = fixed_report();
  r.recommendations.clear();
  const std::string pretty = r.to_pretty_json();
  // The line breaks in the pattern make sure that an empty list stays on one line in the pretty
  // form.
  EXPECT_NE(pretty.find("\n  \"recommendations\": [],\n"), std::string::npos);
  EXPECT_NE(CalibrationReport::to_compact_json(r).find("\"recommendations\":[],"), std::string::npos);
  auto back = CalibrationReport::deserialize(pretty);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->recommendations.empty());

  // JSON has no NaN or infinity, so all of these become null. A float field does not accept null,
  // so such a report can be written but not read back.
  r.signal.snr_db = NAN;
  r.speech.voice_energy_db = -INFINITY;
  const std::string with_null = r.to_pretty_json();
  EXPECT_NE(with_null.find("\"snr_db\": null,"), std::string::npos);
  EXPECT_NE(with_null.find("\"voice_energy_db\": null,"), std::string::npos);
  EXPECT_NE(json::dump(r.to_value()).find("\"snr_db\":null"), std::string::npos);
  EXPECT_FALSE(CalibrationReport::deserialize(with_null));
}

TEST(CalibrationReport, BothTextLayoutsReadBackEqual) {
  const CalibrationReport r = fixed_report();
  // Exact equality holds because each float is printed with enough digits to give the same float
  // again. Since -0.0 equals 0.0, the sign of zero is checked only by the byte comparison above.
  EXPECT_EQ(CalibrationReport::deserialize(r.to_pretty_json()), r);
  EXPECT_EQ(CalibrationReport::deserialize(CalibrationReport::to_compact_json(r)), r);
}

// Replaces the first occurrence of `from` in the compact text of the fixed report.
std::string edited(std::string_view from, std::string_view to) {
  std::string s = CalibrationReport::to_compact_json(fixed_report());
  // The opening quote in a pattern such as "score":72 keeps it from matching inside
  // "hardware_score" or "speech_score".
  const size_t at = s.find(from);
  // ASSERT cannot be used in a function that returns a value. A pattern that is not found
  // therefore fails the test here and the text goes back unedited.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(CalibrationReport, LoaderAcceptsAndRefuses) {
  const std::string good = CalibrationReport::to_compact_json(fixed_report());
  // Eleven elements in written order, with arrays and objects mixed: settings, environment and
  // speech are arrays, the signal part is an object. Whole numbers stand in float fields, which is
  // allowed, and the settings array begins with the denoise strength, as in the text.
  const std::string arrays =
      R"(["Mic","1",72,80,65,70,[],["High",0.1,10,80,0.95],)"
      R"({"rms_db":-20,"peak_db":-1,"lufs_approx":-20.691,"noise_floor_db":-60,"snr_db":40,"dynamic_range_db":59,)"
      R"("clipping_count":0,"clipping_pct":0,"headroom_db":1},[-60,0,"Close"],[-20,3,-10,0.5,0.3,0.2,150]])";
  // Integer fields take plain digits within their type: 4294967295 and 18446744073709551615 are
  // the 32-bit and 64-bit maxima, and one more is refused, as is 72.0. Unknown keys are skipped
  // but must be well-formed; a repeated or missing known key is refused at the top level and
  // inside a part. An enum is its exact name, or an object with that name as its single key and
  // null as its value. Only whitespace may follow the report, and nothing may stand before it, not
  // even a byte order mark.
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {good, true},
      {good + "\n", true},
      {good + " \r\n\t", true},
      {good + "x", false},
      {good + "\n}", false},
      {"\xEF\xBB\xBF" + good, false},
      {edited(R"("score":72)", R"("score":72.0)"), false},
      {edited(R"("score":72)", R"("score":-1)"), false},
      {edited(R"("score":72)", R"("score":4294967296)"), false},
      {edited(R"("score":72)", R"("score":4294967295)"), true},
      {edited(R"("score":72)", R"("score":7.2e1)"), false},
      {edited(R"("score":72)", R"("score":"72")"), false},
      {edited(R"("score":72)", R"("score":null)"), false},
      {edited(R"("score":72)", R"("Score":72)"), false},
      {edited(R"("score":72)", R"("score":72,"score":72)"), false},
      {edited(R"("score":72)", R"("score":72,"extra":{"deep":[1,{"x":null}]})"), true},
      {edited(R"("score":72)", R"("score":72,"extra":[1,)"), false},
      {edited(R"("clipping_count":12)", R"("clipping_count":3.0)"), false},
      {edited(R"("clipping_count":12)", R"("clipping_count":18446744073709551615)"), true},
      {edited(R"("clipping_count":12)", R"("clipping_count":18446744073709551616)"), false},
      {edited(R"("rms_db":-23.5)", R"("rms_db":-20)"), true},
      {edited(R"("rms_db":-23.5)", R"("rms_db":"-20")"), false},
      {edited(R"("denoise_strength":"Medium")", R"("denoise_strength":"medium")"), false},
      {edited(R"("denoise_strength":"Medium")", R"("denoise_strength":{"High":null})"), true},
      {edited(R"("denoise_strength":"Medium")", R"("denoise_strength":{"High":0})"), false},
      {edited(R"("denoise_strength":"Medium")", R"("denoise_strength":{"High":null,"Low":null})"), false},
      {edited(R"("denoise_strength":"Medium")", R"("denoise_strength":1)"), false},
      {edited(R"("distance":"Medium")", R"("distance":"Auto")"), false},
      {edited(R"("date":"1765000000")", R"("date":1765000000)"), false},
      {edited(R"("recommendations":[)", R"("recommendations":[1,)"), false},
      {edited(R"("headroom_db":0.5)", R"("headroom_db":0.5,"headroom_db":0.5)"), false},
      {edited(R"(,"headroom_db":0.5)", ""), false},
      {edited("\xC3\xA9", "\xC3"), false},
      {arrays, true},
      {arrays.substr(0, arrays.rfind(',')) + "]", false},  // 10 elements
      {arrays.substr(0, arrays.size() - 1) + ",1]", false},  // 12 elements
      {edited(R"("environment":{"background_noise_db":-62.25,"reverb_ms":1e-7,"distance":"Medium"})",
              R"("environment":[-62.25,1e-7])"), false},
      {"null", false},
      {"[]", false},
      {"", false},
  };
  // The text is added to the message because the failing line is the same for each case.
  for (const auto& c : cases) EXPECT_EQ(CalibrationReport::deserialize(c.text).has_value(), c.accepted) << c.text;

  // Acceptance alone would not reveal fields read in the wrong order, so values from different
  // places are checked, among them the first and third settings and the last speech figure.
  const auto from_arrays = CalibrationReport::deserialize(arrays);
  ASSERT_TRUE(from_arrays);
  EXPECT_EQ(from_arrays->pipeline_config.denoise_strength, DenoiseStrength::High);
  EXPECT_EQ(from_arrays->pipeline_config.agc_max_gain, 10.0f);
  EXPECT_EQ(from_arrays->signal.rms_db, -20.0f);
  EXPECT_EQ(from_arrays->environment.distance, Distance::Close);
  EXPECT_EQ(from_arrays->speech.fundamental_freq_hz, 150.0f);
  EXPECT_EQ(CalibrationReport::deserialize(edited(R"("denoise_strength":"Medium")", R"("denoise_strength":{"High":null})"))
                ->pipeline_config.denoise_strength,
            DenoiseStrength::High);
}

TEST(CalibrationReport, SaveAndLoad) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("nv-report-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Only dir exists so far, so the first save also has to create "app".
  const fs::path path = dir / "app" / "calibration.json";
  EXPECT_FALSE(CalibrationReport::load(path));
  ASSERT_TRUE(fixed_report().save(path).ok());
  EXPECT_EQ(CalibrationReport::load(path), fixed_report());
  // The first 200 bytes end long before the closing brace, so the file is broken JSON. The
  // temporary stream closes at the end of this statement, which puts the bytes in the file before
  // the load below.
  std::ofstream(path, std::ios::binary) << fixed_report().to_pretty_json().substr(0, 200);
  EXPECT_FALSE(CalibrationReport::load(path));
  // A path that can be opened but is a directory counts as no report, just like a missing file.
  EXPECT_FALSE(CalibrationReport::load(dir));
  // A failed save leaves the stored report as it was.
  ASSERT_TRUE(fixed_report().save(path).ok());
  CalibrationReport other = fixed_report();
  other.score = 1;
  // The parent of this path is the report file itself, not a directory, so the save has to fail.
  // The changed score would show up in the next check if anything had reached the stored file.
  EXPECT_FALSE(other.save(dir / "app" / "calibration.json" / "x").ok());
  EXPECT_EQ(CalibrationReport::load(path), fixed_report());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nuvela::calibration
