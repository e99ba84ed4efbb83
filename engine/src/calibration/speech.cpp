/*
 * Joins the speech segments end to end into one buffer and measures the voice on it. The level and
 * the spectrum use the whole buffer, the steadiness uses its whole 20 ms frames, and the pitch
 * uses only its start. Since pauses are cut out first, a frame may span the seam between two
 * segments. Without any speech, analyze returns early with silent levels and the record's
 * defaults.
 */
#include "engine/src/calibration/speech.h"

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "engine/src/calibration/ranges.h"

namespace nuvela::calibration::speech {
namespace {

constexpr size_t kFrame = 960;
constexpr float kSampleRate = 48000.0f;
constexpr size_t kMinPitchSamples = 600;
constexpr size_t kMinLag = 120;  // 400 Hz
constexpr size_t kMaxLag = 600;  // 80 Hz

// Every frequency measured once; the voice set and the bands index into it.
constexpr std::array<float, 16> kFrequencies{85.0f,  100.0f,  120.0f,  150.0f,  180.0f,  200.0f,
                                             250.0f, 300.0f,  400.0f,  800.0f,  1200.0f, 1600.0f,
                                             2500.0f, 4000.0f, 6000.0f, 8000.0f};
// Covers 85 to 300 Hz; entries 0, 3 and 6 also count towards the low band.
constexpr std::array<size_t, 8> kVoice{0, 1, 2, 3, 4, 5, 6, 7};
constexpr std::array<size_t, 3> kLow{0, 3, 6};
constexpr std::array<size_t, 4> kMid{8, 9, 10, 11};
constexpr std::array<size_t, 4> kHigh{12, 13, 14, 15};

// Goertzel power of each frequency at the nearest bin of an N-point transform of the whole
// buffer. The frequencies run side by side in one pass; each keeps its own order of operations.
std::array<float, kFrequencies.size()> goertzel_powers(const std::vector<float>& x) {
  constexpr size_t F = kFrequencies.size();
  const float n = float(x.size());
  std::array<float, F> c{};
  for (size_t i = 0; i < F; ++i) {
    // Rounding to a whole bin shifts the frequency on short buffers: 4800 samples have bins 10 Hz
    // apart, so 85 Hz gives 8.5, rounds to 9 and is measured at 90 Hz.
    const float k = std::round(kFrequencies[i] * n / kSampleRate);
    const float omega = 2.0f * std::numbers::pi_v<float> * k / n;
    c[i] = 2.0f * std::cos(omega);
  }
  std::array<float, F> s1{}, s2{};
  for (float sample : x) {
    for (size_t i = 0; i < F; ++i) {
      const float s0 = sample + c[i] * s1[i] - s2[i];
      s2[i] = s1[i];
      s1[i] = s0;
    }
  }
  std::array<float, F> p{};
  for (size_t i = 0; i < F; ++i) p[i] = s1[i] * s1[i] + s2[i] * s2[i] - c[i] * s1[i] * s2[i];
  return p;
}

template <size_t K>
float sum_of(const std::array<float, kFrequencies.size()>& p, const std::array<size_t, K>& set) {
  float sum = 0.0f;
  for (size_t i : set) sum += p[i];
  return sum;
}

float consistency_db(const std::vector<float>& x) {
  std::vector<float> levels;
  for (size_t f = 0; f + kFrame <= x.size(); f += kFrame) {
    float sum = 0.0f;
    for (size_t i = f; i < f + kFrame; ++i) sum += x[i] * x[i];
    const float mean_square = sum / float(kFrame);
    // A silent frame is skipped, since its logarithm would be minus infinity and spoil the mean.
    if (mean_square == 0.0f) continue;
    const float level = 20.0f * std::log10(std::sqrt(mean_square));
    if (level > kSilenceDb) levels.push_back(level);
  }
  // A single level has no spread, and the divisor k - 1 below would be 0.
  if (levels.size() < 2) return 0.0f;
  const float k = float(levels.size());
  float sum = 0.0f;
  for (float l : levels) sum += l;
  const float mean = sum / k;
  float var = 0.0f;
  for (float l : levels) var += (l - mean) * (l - mean);
  return std::sqrt(var / (k - 1.0f));
}

// Autocorrelation pitch on the first (at most) 25 ms of speech; 0 when none is found.
float fundamental_hz(const std::vector<float>& x) {
  const size_t n = x.size();
  if (n < kMinPitchSamples) return 0.0f;
  const size_t max_lag = std::min(n - 1, kMaxLag);
  // Twice the longest lag, so with 1200 samples or more even a lag of 600 still sums 600 products.
  const size_t window = std::min(n, 2 * max_lag);
  const size_t last_lag = std::min(window - 1, max_lag);
  size_t best_lag = kMinLag;
  float best = -std::numeric_limits<float>::infinity();
  for (size_t lag = kMinLag; lag <= last_lag; ++lag) {
    float sum = 0.0f;
    for (size_t t = 0; t + lag < window; ++t) sum += x[t] * x[t + lag];
    // Longer lags have fewer products, so their mean is compared; the plain sum would favour short
    // lags.
    const float r = sum / float(window - lag);
    // Strictly greater, so among equal values the shortest lag wins, which is the highest pitch.
    if (r > best) {
      best = r;
      best_lag = lag;
    }
  }
  // A best lag of 240 samples gives 200 Hz; without a positive correlation there is no pitch.
  return best > 0.0f ? kSampleRate / float(best_lag) : 0.0f;
}

}  // namespace

SpeechResult analyze(std::span<const float> samples, std::span<const VadSegment> segments) {
  std::vector<float> x;
  for_each_range(segments, samples.size(), true,
                 [&](uint64_t begin, uint64_t end) { x.insert(x.end(), samples.begin() + begin, samples.begin() + end); });
  SpeechResult r;
  if (x.empty()) {
    r.speaking_level_db = kSilenceDb;
    r.voice_energy_db = kSilenceDb;
    return r;
  }

  float sum = 0.0f;
  for (float v : x) sum += v * v;
  r.speaking_level_db = mean_square_db(sum / float(x.size()));
  r.speaking_consistency_db = consistency_db(x);

  const auto p = goertzel_powers(x);
  // The factor 0.125 averages over the eight voice frequencies.
  r.voice_energy_db = mean_square_db(sum_of(p, kVoice) * 0.125f);
  const float low = sum_of(p, kLow);
  const float mid = sum_of(p, kMid);
  const float high = sum_of(p, kHigh);
  const float total = low + mid + high;
  // The shares add up to about 1; with no power in the three bands the defaults stay and nothing
  // is divided by 0.
  if (total > 0.0f) {
    r.spectrum_low = low / total;
    r.spectrum_mid = mid / total;
    r.spectrum_high = high / total;
  }
  r.fundamental_freq_hz = fundamental_hz(x);
  return r;
}

}  // namespace nuvela::calibration::speech
