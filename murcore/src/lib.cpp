/*
 * Turns hops of samples into spectra and back, and derives the networks' input features from the
 * spectra. frame_analysis() and frame_synthesis() each carry fft_size - hop_size samples from call
 * to call, so each must run once per hop and in stream order. Both use frame_ as scratch and the
 * same window, whose two applications together with wnorm_ cancel the gain of the unnormalised
 * transforms. The feature methods advance running means, so repeating a call on the same frame
 * changes the result.
 */
#include "murcore/src/lib.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "murcore/src/fatal.h"

namespace murcore {

namespace {

// Power-complementary sine-of-sine-squared window: w[n]² + w[n + N/2]² = 1.
std::vector<float> make_window(uint64_t fft_size) {
  std::vector<float> window(fft_size);
  const double half = double(fft_size / 2);
  for (uint64_t n = 0; n < fft_size; ++n) {
    // With s = sin(x), the sample half a window later has cos(x), so the two s * s add up to 1.
    // The outer sines are then again a sine and cosine pair, whose squares sum to 1.
    const double s = std::sin((double(n) + 0.5) * (std::numbers::pi / 2) / half);
    window[n] = float(std::sin(std::numbers::pi / 2 * s * s));
  }
  return window;
}

// Guarantees that the overlap memories hold at least one hop, which the copies to end() - h rely
// on.
uint64_t checked_fft_size(uint64_t fft_size, uint64_t hop_size) {
  if (hop_size > fft_size / 2) fatal("assertion failed: hop_size * 2 <= fft_size");
  return fft_size;
}

// n evenly spaced values from first down to last; a single value is first.
std::vector<float> descending(uint64_t n, float first, float last) {
  std::vector<float> values(n);
  const float step = n > 1 ? (first - last) / float(n - 1) : 0.0f;
  for (uint64_t i = 0; i < n; ++i) values[i] = first - float(i) * step;
  return values;
}

}  // namespace

// wnorm_ is 2 * hop / fft_size². At a hop of half the frame that is 1 / fft_size, exactly the
// factor the inverse transform adds; at a quarter it is half of that, because the overlapping
// squared windows then sum to 2.
DspState::DspState(uint64_t sample_rate, uint64_t fft_size, uint64_t hop_size, uint64_t nb_bands,
                   uint64_t min_nb_freqs)
    : sample_rate_(sample_rate),
      fft_size_(checked_fft_size(fft_size, hop_size)),
      hop_size_(hop_size),
      freq_size_(fft_size / 2 + 1),
      wnorm_(1.0f / (float(fft_size) * float(fft_size) / (2.0f * float(hop_size)))),
      fft_(fft_size),
      frame_(fft_size) {
  erb_widths_ = erb_band_widths(sample_rate, fft_size, nb_bands, min_nb_freqs);
  window_ = make_window(fft_size);
  analysis_mem_.assign(fft_size - hop_size, 0.0f);
  synthesis_mem_.assign(fft_size - hop_size, 0.0f);
}

void DspState::init_erb_norm() { erb_norm_state_ = descending(erb_widths_.size(), -60.0f, -90.0f); }

void DspState::init_unit_norm(uint64_t n) { unit_norm_state_ = descending(n, 0.001f, 0.0001f); }

void DspState::frame_analysis(std::span<const float> input, std::span<Complex> spectrum) {
  const size_t n = fft_size_, h = hop_size_, m = n - h;
  if (input.size() != h) fatal("frame_analysis: expected " + std::to_string(h) + " input samples");
  for (size_t i = 0; i < m; ++i) frame_[i] = analysis_mem_[i] * window_[i];
  for (size_t j = 0; j < h; ++j) frame_[m + j] = input[j] * window_[m + j];
  // Moves the oldest hop to the end, where the new input overwrites it. When m equals h the copy
  // replaces the whole memory and no shift is needed.
  if (m > h) std::rotate(analysis_mem_.begin(), analysis_mem_.begin() + h, analysis_mem_.end());
  std::copy(input.begin(), input.end(), analysis_mem_.end() - h);

  fft_.forward(frame_, spectrum);
  for (Complex& x : spectrum) x *= wnorm_;
}

void DspState::erb_features(std::span<const Complex> spectrum, float alpha, std::span<float> out) {
  // Entries beyond the last band stay at zero power and come out as -100 dB, the floor set by the
  // 1e-10 below.
  std::fill(out.begin(), out.end(), 0.0f);
  const size_t bands = std::min(erb_widths_.size(), out.size());
  size_t bin = 0;
  for (size_t b = 0; b < bands; ++b) {
    const uint64_t width = erb_widths_[b];
    if (width > spectrum.size() - bin) fatal("erb_features: band widths exceed the spectrum");
    const float k = 1.0f / float(width);
    float power = 0.0f;
    for (uint64_t i = 0; i < width; ++i, ++bin) power += std::norm(spectrum[bin]) * k;
    out[b] = power;
  }
  for (float& x : out) x = 10.0f * std::log10(x + 1e-10f);

  const size_t normalised = std::min(erb_norm_state_.size(), out.size());
  for (size_t b = 0; b < normalised; ++b) {
    // The mean takes in the current level before it is subtracted. With alpha 0.99, a mean of -60
    // and a level of -20, s becomes -59.6 and the output 39.6 / 40 = 0.99.
    const float s = erb_norm_state_[b] * alpha + out[b] * (1.0f - alpha);
    erb_norm_state_[b] = s;
    out[b] = (out[b] - s) / 40.0f;
  }
}

void DspState::unit_norm(std::span<Complex> spec, float alpha) {
  const float one_minus_alpha = 1.0f - alpha;
  const size_t n = std::min(spec.size(), unit_norm_state_.size());
  for (size_t k = 0; k < n; ++k) {
    const float magnitude = std::hypot(spec[k].real(), spec[k].imag());
    const float s = unit_norm_state_[k] * alpha + magnitude * one_minus_alpha;
    unit_norm_state_[k] = s;
    const float root = std::sqrt(s);
    // Both parts are divided by the same real number, so the phase is kept.
    spec[k] = Complex(spec[k].real() / root, spec[k].imag() / root);
  }
}

void DspState::frame_synthesis(std::span<const Complex> spectrum, std::span<float> out) {
  const size_t n = fft_size_, h = hop_size_, m = n - h;
  if (out.size() != h) fatal("frame_synthesis: expected " + std::to_string(h) + " output samples");
  fft_.inverse(spectrum, frame_);
  for (size_t i = 0; i < n; ++i) frame_[i] *= window_[i];
  for (size_t i = 0; i < h; ++i) out[i] = frame_[i] + synthesis_mem_[i];

  if (m > h) {
    std::rotate(synthesis_mem_.begin(), synthesis_mem_.begin() + h, synthesis_mem_.end());
    // For a frame of 960 and a hop of 240, frame samples 240 to 719 add to tails already waiting.
    // The last 240 overlap nothing earlier, so they are copied over the used-up hop that the
    // rotation moved to the end.
    for (size_t i = 0; i < m - h; ++i) synthesis_mem_[i] += frame_[h + i];
  }
  std::copy(frame_.begin() + m, frame_.end(), synthesis_mem_.end() - h);
}

}  // namespace murcore
