/*
 * Turns the measurement records into points and processing settings. Each of the three partial
 * scores adds one part worth up to 40 points and two worth up to 30, then passes the sum through
 * to_score. score_overall weighs the three rounded results, so it comes after them, while
 * derive_pipeline_config reads the measurements themselves and not the scores. No state is kept
 * between calls.
 */
#include "engine/src/calibration/scores.h"

#include <chrono>
#include <cmath>

namespace nuvela::calibration {

uint32_t to_score(float sum) {
  // A NaN fails both range checks below and would reach the cast, where its conversion to an
  // integer is undefined.
  if (std::isnan(sum)) return 0;
  const float r = std::round(sum);
  if (r <= 0.0f) return 0;
  if (r >= 100.0f) return 100;
  return static_cast<uint32_t>(r);  // an integral value within 1..99
}

// Comparisons with a NaN are false throughout, so a NaN input earns no points for its part.
uint32_t score_hardware(const SignalResult& signal) {
  const float s = signal.snr_db, h = signal.headroom_db, c = signal.clipping_pct;
  float a = 0.0f;
  // Linear between 10 and 40 dB: an SNR of 25 dB gives 15 / 30 x 40 = 20 points.
  if (s >= 40.0f) a = 40.0f;
  else if (s >= 10.0f && s < 40.0f) a = (s - 10.0f) / 30.0f * 40.0f;
  float b = 0.0f;
  if (h >= 6.0f) b = 30.0f;
  else if (h >= 1.0f && h < 6.0f) b = (h - 1.0f) / 5.0f * 30.0f;
  float clip = 0.0f;
  if (c <= 0.0f) clip = 30.0f;
  else if (c > 0.0f && c < 1.0f) clip = (1.0f - c) * 30.0f;
  return to_score((a + b) + clip);
}

uint32_t score_environment(const EnvironmentResult& environment) {
  const float n = environment.background_noise_db, r = environment.reverb_ms;
  float d = 0.0f;
  // Quieter is better: -35 dB gives 15 / 30 x 40 = 20 points, and above -20 dB there are none.
  if (n <= -50.0f) d = 40.0f;
  else if (n > -50.0f && n <= -20.0f) d = std::fabs(20.0f + n) / 30.0f * 40.0f;
  float e = 0.0f;
  if (r <= 20.0f) e = 30.0f;
  else if (r > 20.0f && r <= 200.0f) e = ((r - 20.0f) / -180.0f + 1.0f) * 30.0f;
  float f = 0.0f;
  switch (environment.distance) {
    case Distance::Close: f = 30.0f; break;
    case Distance::Medium: f = 15.0f; break;
    case Distance::Far: f = 0.0f; break;
  }
  return to_score((d + e) + f);
}

uint32_t score_speech(const SpeechResult& speech) {
  const float l = speech.speaking_level_db, k = speech.speaking_consistency_db, f = speech.fundamental_freq_hz;
  float g = 0.0f;
  // Full points from -20 to -6 dB, falling to none at -30 and at 0 dB; -25 and -3 dB both give 20.
  if (l >= -20.0f && l <= -6.0f) g = 40.0f;
  else if (l >= -30.0f && l < -20.0f) g = ((-20.0f - l) / -10.0f + 1.0f) * 40.0f;
  else if (l > -6.0f && l <= 0.0f) g = (1.0f - (l + 6.0f) / 6.0f) * 40.0f;
  float h = 0.0f;
  if (k <= 3.0f) h = 30.0f;
  else if (k > 3.0f && k <= 12.0f) h = ((k - 3.0f) / -9.0f + 1.0f) * 30.0f;
  float i = 0.0f;
  // A pitch outside 80 to 400 Hz still earns half, but 0, which means none was found, earns
  // nothing.
  if (f >= 80.0f && f <= 400.0f) i = 30.0f;
  else if (f > 0.0f) i = 15.0f;
  return to_score((g + h) + i);
}

uint32_t score_overall(uint32_t hardware, uint32_t environment, uint32_t speech) {
  const float sum = 0.35f * float(speech) + (0.35f * float(environment) + 0.3f * float(hardware));
  return to_score(sum);  // the sub-scores are at most 100, so the sum is never below 0
}

PipelineConfig derive_pipeline_config(const SignalResult& signal, const EnvironmentResult& environment,
                                      const SpeechResult& speech) {
  PipelineConfig c;
  const float noise = environment.background_noise_db;
  // The comparisons are strict: exactly -25 dB is Medium and exactly -40 dB is Low.
  if (noise > -25.0f) c.denoise_strength = DenoiseStrength::High;
  else if (noise > -40.0f) c.denoise_strength = DenoiseStrength::Medium;
  else c.denoise_strength = DenoiseStrength::Low;

  const float level = speech.speaking_level_db;
  if (level < -35.0f) {
    c.agc_target_rms = 0.15f;
    c.agc_max_gain = 20.0f;
  } else if (level < -20.0f) {
    c.agc_target_rms = 0.1f;
    c.agc_max_gain = 10.0f;
  } else {
    c.agc_target_rms = 0.08f;
    c.agc_max_gain = 5.0f;
  }

  c.highpass_cutoff = environment.reverb_ms > 150.0f ? 100.0f : 80.0f;

  // The first match wins, so clipping above 0.5 % sets 0.85 whatever the headroom.
  if (signal.clipping_pct > 0.5f) c.limiter_threshold = 0.85f;
  else if (signal.headroom_db < 3.0f) c.limiter_threshold = 0.9f;
  else if (signal.clipping_pct > 0.0f) c.limiter_threshold = 0.9f;
  else c.limiter_threshold = 0.95f;
  return c;
}

std::string unix_date() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();  // truncates
  return seconds > 0 ? std::to_string(seconds) : "0";
}

}  // namespace nuvela::calibration
