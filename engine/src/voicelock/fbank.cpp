/*
 * Turns 48 kHz samples into log-mel rows in two calls: decimate_to_16k filters and keeps one
 * output per three inputs, and log_mel_fbank expects that output, since its bin spacing assumes 16
 * kHz. Each frame goes through mean removal, pre-emphasis, window, FFT, power, band sums and
 * logarithm; a last pass over all frames subtracts each band's mean. Taps, window, bands and the
 * bit-reversal table are rebuilt per call, so calls share no state.
 */
#include "engine/src/voicelock/fbank.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace nuvela::voicelock::fbank {

namespace {

constexpr size_t kTaps = 91;
constexpr int kCentre = 45;
constexpr size_t kFft = 512;
// The spectrum of real input is symmetric, so bins 0 to 256 hold all of it; they lie 16000 / 512 =
// 31.25 Hz apart.
constexpr size_t kBins = kFft / 2 + 1;
constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kLogFloor = 1.1920929e-7f;  // single-precision epsilon

std::array<float, kTaps> decimation_taps() {
  // The cut-off lies below 8 kHz, the highest frequency 16 kHz output can carry, to leave room for
  // the filter's gradual roll-off before aliasing.
  const float omega = 2.0f * kPi * 6800.0f / 48000.0f;
  std::array<float, kTaps> h{};
  for (size_t i = 0; i < kTaps; ++i) {
    const int k = int(i) - kCentre;
    // At k = 0 the sinc would be 0 / 0; its limit, 13600 / 48000 or about 0.283, is used instead.
    const float ideal = k == 0 ? 2.0f * 6800.0f / 48000.0f : std::sin(omega * float(k)) / (kPi * float(k));
    const float window = 0.54f - 0.46f * std::cos(2.0f * kPi * float(i) / 90.0f);
    h[i] = window * ideal;
  }
  float sum = 0.0f;
  for (float t : h) sum += t;
  // A unit sum makes the gain 1 at zero frequency, so a constant level passes unchanged.
  for (float& t : h) t /= sum;
  return h;
}

struct BandTap {
  uint16_t bin;
  float weight;
};

// Triangular bands between 20 Hz and 8 kHz on the mel scale, only the bins of positive weight.
std::vector<std::vector<BandTap>> mel_bands() {
  constexpr float kLowMel = 31.748642f;     // mel(20 Hz)
  constexpr float kSpanMel = 2808.2893f;    // mel(8000 Hz) - mel(20 Hz)
  std::array<float, kBands + 2> edge{};
  // 82 edges in equal mel steps of about 34.67 make 80 overlapping triangles: the centre of one
  // band is the left edge of the next.
  for (size_t k = 0; k < edge.size(); ++k) edge[k] = float(k) * kSpanMel / float(kBands + 1) + kLowMel;
  std::array<float, kBins> mel{};
  for (size_t j = 0; j < kBins; ++j) mel[j] = 1127.0f * std::log(float(j) * 31.25f / 700.0f + 1.0f);

  std::vector<std::vector<BandTap>> bands(kBands);
  for (size_t b = 0; b < kBands; ++b) {
    const float left = edge[b], centre = edge[b + 1], right = edge[b + 2];
    for (size_t j = 0; j < kBins; ++j) {
      float w;
      // The weight rises from 0 at the left edge to 1 at the centre, then falls to 0 at the right
      // edge. Bin 0 has mel 0, below the first edge, so it enters no band.
      if (left < mel[j] && mel[j] <= centre) w = (mel[j] - left) / (centre - left);
      else if (centre < mel[j] && mel[j] < right) w = (right - mel[j]) / (right - centre);
      else continue;
      if (w > 0.0f) bands[b].push_back({uint16_t(j), w});
    }
  }
  return bands;
}

// Nine bits because 512 = 2^9: index 1 maps to 256 and 3 to 384.
uint32_t reverse9(uint32_t j) {
  uint32_t r = 0;
  for (int i = 0; i < 9; ++i) {
    r = (r << 1) | (j & 1u);
    j >>= 1;
  }
  return r;
}

// In-place radix-2 decimation in time, forward sign; twiddles by recurrence within each span.
void fft512(std::array<float, kFft>& re, std::array<float, kFft>& im) {
  // The input must already be in bit-reversed order; the output then comes out in natural order,
  // unscaled.
  for (size_t span = 2; span <= kFft; span *= 2) {
    const size_t half = span / 2;
    const float angle = -2.0f * kPi / float(span);
    const float c = std::cos(angle), s = std::sin(angle);
    for (size_t g = 0; g < kFft; g += span) {
      float wr = 1.0f, wi = 0.0f;
      for (size_t k = 0; k < half; ++k) {
        const size_t top = g + k, bot = g + k + half;
        const float tr = wr * re[bot] - wi * im[bot];
        const float ti = wr * im[bot] + wi * re[bot];
        // The bottom element is written first because it needs the old top value, which the next
        // lines overwrite.
        re[bot] = re[top] - tr;
        im[bot] = im[top] - ti;
        re[top] += tr;
        im[top] += ti;
        const float nr = wr * c - wi * s;
        wi = wr * s + wi * c;
        wr = nr;
      }
    }
  }
}

}  // namespace

std::vector<float> decimate_to_16k(std::span<const float> x) {
  const size_t n = x.size(), m = n / 3;
  std::vector<float> y(m);
  if (m == 0) return y;
  const auto h = decimation_taps();
  for (size_t j = 0; j < m; ++j) {
    // Signed, because the window starts before the input: output 0 covers inputs -45 to 45, of
    // which the first 45 count as 0.
    const int64_t first = int64_t(3 * j) - kCentre;
    float acc = 0.0f;
    for (size_t l = 0; l < kTaps; ++l) {
      const int64_t idx = first + int64_t(l);
      const float v = idx >= 0 && idx < int64_t(n) ? x[size_t(idx)] : 0.0f;
      acc += h[l] * v;
    }
    y[j] = acc;
  }
  return y;
}

FbankFeatures log_mel_fbank(std::span<const float> x) {
  FbankFeatures out;
  if (x.size() < kFrameSamples) return out;
  // A 72000-sample segment decimates to 24000 samples and gives 148 frames; the last 80 samples
  // fall in no frame.
  const size_t frames = (x.size() - kFrameSamples) / kHopSamples + 1;
  out.frames = frames;
  out.data.resize(frames * kBands);

  std::array<float, kFrameSamples> window{};
  for (size_t i = 0; i < kFrameSamples; ++i) window[i] = 0.54f - 0.46f * std::cos(2.0f * kPi * float(i) / 399.0f);
  const auto bands = mel_bands();
  std::array<uint16_t, kFft> reversed{};
  for (uint32_t j = 0; j < kFft; ++j) reversed[j] = uint16_t(reverse9(j));

  std::array<float, kFrameSamples> v{};
  std::array<float, kFft> re{}, im{};
  std::array<float, kBins> power{};
  for (size_t f = 0; f < frames; ++f) {
    const float* frame = x.data() + f * kHopSamples;
    float mean = 0.0f;
    for (size_t i = 0; i < kFrameSamples; ++i) mean += frame[i];
    mean /= float(kFrameSamples);
    for (size_t i = 0; i < kFrameSamples; ++i) v[i] = (frame[i] - mean) * 32768.0f;
    // Runs backwards so that v[i - 1] is still the unfiltered sample; a forward loop would feed
    // filtered values into later ones.
    for (size_t i = kFrameSamples - 1; i >= 1; --i) v[i] -= 0.97f * v[i - 1];
    // The first sample has no predecessor and stands in for it, which leaves 0.03 of its value.
    v[0] -= 0.97f * v[0];
    re.fill(0.0f);
    im.fill(0.0f);
    // Storing in bit-reversed slots prepares the order fft512 needs. Inputs 400 to 511 stay zero
    // only because both arrays are cleared for each frame, the previous transform having
    // overwritten them.
    for (size_t i = 0; i < kFrameSamples; ++i) re[reversed[i]] = v[i] * window[i];
    fft512(re, im);
    for (size_t j = 0; j < kBins; ++j) power[j] = re[j] * re[j] + im[j] * im[j];
    float* row = out.data.data() + f * kBands;
    for (size_t b = 0; b < kBands; ++b) {
      float e = 0.0f;
      for (const BandTap& t : bands[b]) e += t.weight * power[t.bin];
      // The floor keeps the logarithm of a silent band finite, at about -15.94.
      row[b] = std::log(std::max(e, kLogFloor));
    }
  }

  // The mean covers this call's frames, so a frame's values depend on what it is passed with; a
  // single frame comes out as all zeros.
  for (size_t b = 0; b < kBands; ++b) {
    float sum = 0.0f;
    for (size_t f = 0; f < frames; ++f) sum += out.data[f * kBands + b];
    const float mean = sum / float(frames);
    for (size_t f = 0; f < frames; ++f) out.data[f * kBands + b] -= mean;
  }
  return out;
}

}  // namespace nuvela::voicelock::fbank
