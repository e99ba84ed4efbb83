#pragma once
// Signal processing around the Murlane networks, one DspState per channel: windowed short-time
// analysis and overlap-add synthesis, the ERB band layout, the band-level and unit-norm input
// features with their running mean normalisation, and the optional post-filter.
// Nothing on the per-frame path allocates.
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "murcore/src/lib_fft.h"

namespace murcore {

using Complex = std::complex<float>;

class DspState {
 public:
  // Aborts when 2·hop_size > fft_size, when fft_size cannot be planned, or with no band.
  DspState(uint64_t sample_rate, uint64_t fft_size, uint64_t hop_size, uint64_t nb_bands,
           uint64_t min_nb_freqs);

  // Running means start at -60 .. -90 dB over the bands, and at 0.001 .. 0.0001 over the
  // first n bins; until these are called the states are empty and normalise nothing.
  void init_erb_norm();
  void init_unit_norm(uint64_t n);

  // One hop of input (hop_size samples) into freq_size bins, scaled by wnorm.
  void frame_analysis(std::span<const float> input, std::span<Complex> spectrum);
  // Band levels in dB, mean-normalised; writes min(bands, out.size()) values.
  void erb_features(std::span<const Complex> spectrum, float alpha, std::span<float> out);
  // Divides each of the first nb_df bins by the square root of its running mean magnitude.
  void unit_norm(std::span<Complex> spec, float alpha);
  // One spectrum into hop_size output samples by overlap-add.
  void frame_synthesis(std::span<const Complex> spectrum, std::span<float> out);

  uint64_t sample_rate() const { return sample_rate_; }
  uint64_t fft_size() const { return fft_size_; }
  uint64_t hop_size() const { return hop_size_; }
  uint64_t freq_size() const { return freq_size_; }
  float wnorm() const { return wnorm_; }
  std::span<const float> window() const { return window_; }
  std::span<const uint64_t> erb_widths() const { return erb_widths_; }
  std::span<const float> erb_norm_state() const { return erb_norm_state_; }
  std::span<const float> unit_norm_state() const { return unit_norm_state_; }
  std::span<const float> analysis_mem() const { return analysis_mem_; }
  std::span<const float> synthesis_mem() const { return synthesis_mem_; }

 private:
  uint64_t sample_rate_;
  uint64_t fft_size_;
  uint64_t hop_size_;
  uint64_t freq_size_;
  float wnorm_;
  std::vector<float> window_;
  std::vector<uint64_t> erb_widths_;
  std::vector<float> analysis_mem_;
  std::vector<float> synthesis_mem_;
  std::vector<float> erb_norm_state_;
  std::vector<float> unit_norm_state_;
  RealFft fft_;
  std::vector<float> frame_;  // windowed analysis frame, then the inverse transform's output
};

// Band widths in bins on the ERB-rate scale; bands narrower than min_nb_freqs are widened at the
// expense of the following ones, and the last band ends at bin fft_size/2. Aborts with no band.
std::vector<uint64_t> erb_band_widths(uint64_t sample_rate, uint64_t fft_size, uint64_t nb_bands,
                                      uint64_t min_nb_freqs);

// exp(-hop/sr/tau) rounded to three decimals, or to as many more as keep it below 1.
float compute_norm_alpha(uint64_t sample_rate, uint64_t hop_size, float tau);

// Scales each enhanced bin by (1+β)/(1+β/sin²(πg/2)), g = |enhanced|/|noisy| clamped to
// [1e-12, 1]; works on whole groups of four bins and leaves the rest unchanged.
void post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta);

}  // namespace murcore
