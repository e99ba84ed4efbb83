/*
 * Reduces a recording and its segments to one SignalResult. A single pass over all samples gathers
 * the square sum, the peak and the clipped count; square_sum then measures noise and speech
 * separately for the ratios. Levels of zero map to kSilenceDb, so silent or empty input gives no
 * infinity.
 */
#include "engine/src/calibration/signal.h"

#include <cmath>

#include "engine/src/calibration/ranges.h"

namespace nuvela::calibration::signal {
namespace {

constexpr float kClipLevel = 0.99f;
constexpr float kLoudnessOffset = 0.691f;
// Equals -80 dB and is used when no sample counts as noise; speech at -20 dB then has an SNR of 60
// dB.
constexpr float kNoiseRmsWithoutNoise = 0.0001f;

float db(float x) { return x > 0.0f ? 20.0f * std::log10(x) : kSilenceDb; }

}  // namespace

SignalResult analyze(std::span<const float> samples, std::span<const VadSegment> segments) {
  const uint64_t count = samples.size();
  float sum = 0.0f;
  float peak = 0.0f;
  uint64_t clipped = 0;
  for (float x : samples) {
    sum += x * x;
    const float a = std::fabs(x);
    if (a > peak) peak = a;
    if (a >= kClipLevel) ++clipped;
  }
  const float rms = count > 0 ? std::sqrt(sum / float(count)) : 0.0f;

  const SquareSum noise = square_sum(samples, segments, false);
  const SquareSum speech = square_sum(samples, segments, true);
  const float noise_rms = noise.n > 0 ? std::sqrt(noise.sum / float(noise.n)) : kNoiseRmsWithoutNoise;
  const float speech_rms = speech.n > 0 ? std::sqrt(speech.sum / float(speech.n)) : rms;

  SignalResult r;
  r.clipping_count = clipped;
  r.clipping_pct = count > 0 ? float(clipped) / float(count) * 100.0f : 0.0f;
  if (peak > 0.0f) {
    r.peak_db = 20.0f * std::log10(peak);
    // A peak of 0.5 is about -6 dB and leaves 6 dB; a peak above 1.0 makes the headroom negative.
    r.headroom_db = 0.0f - r.peak_db;
  } else {
    r.peak_db = kSilenceDb;
    r.headroom_db = 96.0f;
  }
  r.rms_db = db(rms);
  if (count == 0) {
    r.lufs_approx = kSilenceDb;
  } else {
    const float mean_square = sum / float(count);
    // The RMS level less a fixed offset, without frequency weighting or gating.
    r.lufs_approx = mean_square == 0.0f ? kSilenceDb : 20.0f * std::log10(std::sqrt(mean_square)) - kLoudnessOffset;
  }
  r.noise_floor_db = db(noise_rms);
  r.snr_db = db(speech_rms) - db(noise_rms);
  r.dynamic_range_db = db(peak) - db(noise_rms);
  return r;
}

}  // namespace nuvela::calibration::signal
