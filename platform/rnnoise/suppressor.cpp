/*
 * Turns each input frame into a denoised one: analysis, band gains from the estimator, a limit on
 * how fast they fall, pitch filtering, then the inverse transform and overlap-add. The input
 * history, the estimator's state, the previous gains and the overlap tail carry over between
 * calls, so frames must arrive once each and in order.
 */
#include "platform/rnnoise/suppressor.h"

#include <algorithm>
#include <cmath>

namespace nuvela::rnnoise {

Suppressor::Suppressor() : Suppressor(std::make_unique<GainNetwork>()) {}

Suppressor::Suppressor(std::unique_ptr<GainEstimator> estimator) : estimator_(std::move(estimator)) {}

namespace {
bool usable(std::span<const float, kFrameSize> in) {
  for (float x : in)
    if (!(std::fabs(x) <= kMaxInputMagnitude)) return false;  // also false for NaN
  return true;
}
}  // namespace

float Suppressor::process_frame(std::span<const float, kFrameSize> in, std::span<float, kFrameSize> out) {
  static constexpr std::array<float, kFrameSize> kSilence{};
  extractor_.analyse(usable(in) ? in : std::span<const float, kFrameSize>(kSilence), analysis_);
  const float voice = estimator_->estimate(analysis_.features, gains_);

  // Gains may rise at once but fall by at most 40 % per frame, which keeps decays of speech.
  for (size_t b = 0; b < kBands; ++b) {
    // The limited gain is what gets stored, so after a gain of 1 estimates of 0 give 0.6, 0.36,
    // 0.216 and so on.
    gains_[b] = std::max(gains_[b], 0.6f * previous_gains_[b]);
    previous_gains_[b] = gains_[b];
  }
  // Must come before the gains are applied, since it matches the spectrum to the band energies
  // measured at analysis. It also overwrites per_bin_, which is filled afresh below.
  apply_pitch_filter();

  interpolate_bands(gains_, per_bin_);
  for (size_t k = 0; k < kBins; ++k) analysis_.spectrum[k] *= per_bin_[k];
  extractor_.fft().inverse(analysis_.spectrum, synthesis_);
  const auto& window = analysis_window();
  for (size_t n = 0; n < kFrameSize; ++n) {
    // The old tail has to be read before the next line replaces it with the second half of this
    // window.
    out[n] = overlap_[n] + synthesis_[n] * window[n];
    overlap_[n] = synthesis_[kFrameSize + n] * window[kFrameSize + n];
  }
  return voice;
}

void Suppressor::apply_pitch_filter() {
  bool any = false;
  for (size_t b = 0; b < kBands; ++b) {
    // A correlation above 1 would make 1 - r2 negative below.
    const float r = std::min(analysis_.pitch_correlation[b], 1.f);
    const float g = gains_[b];
    float strength = 0.f;
    if (r > g) {
      strength = 1.f;
    } else if (r > 0.f) {
      const float r2 = r * r, g2 = g * g;
      // Reaches 1 at r = g, meeting the branch above, and 0 at g = 1, where nothing was removed.
      // For r = 0.5 and g = 0.8 it gives about 0.43.
      strength = std::min(1.f, std::sqrt(r2 * (1.f - g2) / ((1.f - r2) * g2 + 1e-8f)));
    }
    band_values_[b] = strength;
    any = any || strength > 0.f;
  }
  if (!any) return;

  interpolate_bands(band_values_, per_bin_);
  auto& x = analysis_.spectrum;
  for (size_t k = 0; k < kBins; ++k) x[k] += per_bin_[k] * analysis_.pitch_spectrum[k];
  for (size_t k = 0; k < kBins; ++k) per_bin_[k] = std::norm(x[k]);
  band_sums(per_bin_, filtered_energy_);
  for (size_t b = 0; b < kBands; ++b)
    band_values_[b] = std::sqrt(analysis_.energy[b] / (1e-8f + filtered_energy_[b]));
  interpolate_bands(band_values_, per_bin_);
  for (size_t k = 0; k < kBins; ++k) x[k] *= per_bin_[k];
}

std::unique_ptr<FrameSuppressor> create_suppressor() { return std::make_unique<Suppressor>(); }

}  // namespace nuvela::rnnoise
