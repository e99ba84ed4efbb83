#pragma once
// Frame geometry and the perceptual band layout shared by analysis, the network and training.
// tools/rnnoise/features.py mirrors every constant and function here; change both together.
#include <array>
#include <cstddef>
#include <span>

namespace nuvela::rnnoise {

constexpr size_t kSampleRate = 48000;
constexpr size_t kFrameSize = 480;             // hop, 10 ms
constexpr size_t kWindowSize = 2 * kFrameSize;  // analysis window, 20 ms
constexpr size_t kBins = kWindowSize / 2 + 1;
constexpr size_t kBands = 22;
constexpr size_t kFeatures = 42;

// Band edges in FFT bins (50 Hz each): narrow at low frequencies, wider above 2 kHz, up to 20 kHz.
// Bands are triangles centred on the edges, so neighbouring bands overlap by half.
constexpr std::array<size_t, kBands> kBandEdges = {0,  4,  8,   12,  16,  20,  24,  28,  32,  40,  48,
                                                   56, 64, 80,  96,  112, 136, 160, 192, 240, 312, 400};

// Triangular band sums of a per-bin quantity (energy or cross-energy). The two outer bands get
// only half a triangle, so they are doubled.
void band_sums(std::span<const float, kBins> per_bin, std::span<float, kBands> bands);
// The inverse: spreads per-band values over the bins by linear interpolation between band
// centres; bins above the last edge take the last band's value.
void interpolate_bands(std::span<const float, kBands> bands, std::span<float, kBins> per_bin);

// The power-complementary analysis/synthesis window: w[n]^2 + w[n + 480]^2 = 1, so windowing
// twice and overlap-adding at hop 480 rebuilds the input exactly, 480 samples later.
const std::array<float, kWindowSize>& analysis_window();

}  // namespace nuvela::rnnoise
