// Writes the Murlane network inputs of a signal, for comparison with other implementations.
//
//   murlane_features INPUT.f32 OUTPUT.f32
//
// INPUT: mono 48 kHz samples as little-endian f32; a trailing partial hop is ignored.
// OUTPUT: per 480-sample hop, little-endian f32: the 32 normalised ERB features, then the 96
// unit-normalised low bins as (re, im) pairs: 224 values per frame. The model sizes of the
// compiled-in configuration are used (960/480, 32 bands, 96 bins, alpha from tau = 1 s).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "murcore/src/lib.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT.f32 OUTPUT.f32\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(raw.size() / sizeof(float));
  std::copy(raw.begin(), raw.begin() + std::ptrdiff_t(samples.size() * sizeof(float)),
            reinterpret_cast<char*>(samples.data()));

  using namespace murcore;
  constexpr size_t kHop = 480, kBands = 32, kBins = 96;
  DspState state(48000, 960, kHop, kBands, 2);
  state.init_erb_norm();
  state.init_unit_norm(kBins);
  const float alpha = compute_norm_alpha(48000, kHop, 1.0f);

  std::ofstream out(argv[2], std::ios::binary);
  std::vector<Complex> spectrum(state.freq_size());
  std::vector<float> erb(kBands);
  std::vector<Complex> low(kBins);
  const size_t frames = samples.size() / kHop;
  for (size_t f = 0; f < frames; ++f) {
    state.frame_analysis(std::span(samples).subspan(f * kHop, kHop), spectrum);
    state.erb_features(spectrum, alpha, erb);
    std::copy(spectrum.begin(), spectrum.begin() + kBins, low.begin());
    state.unit_norm(low, alpha);
    out.write(reinterpret_cast<const char*>(erb.data()), std::streamsize(erb.size() * sizeof(float)));
    out.write(reinterpret_cast<const char*>(low.data()), std::streamsize(low.size() * sizeof(Complex)));
  }
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  std::fprintf(stderr, "%zu frames, %zu values each\n", frames, kBands + 2 * kBins);
  return 0;
}
