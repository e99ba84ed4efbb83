#include "engine/src/resample.h"

#include <algorithm>

namespace nuvela::resample {

class SincResampler {};

Resampler::Resampler(uint32_t from_rate, uint32_t to_rate, uint64_t chunk)
    : chunk_(std::max<uint64_t>(chunk, 16)),
      nominal_ratio_(double(to_rate) / double(from_rate)),
      from_rate_(from_rate),
      to_rate_(to_rate) {}

Resampler::~Resampler() = default;
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;

void Resampler::process(std::span<const float> samples, std::vector<float>& out) {
  out.insert(out.end(), samples.begin(), samples.end());
}

void Resampler::prime(std::span<const float>) {}

void Resampler::set_relative_ratio(double) {}

uint64_t Resampler::delay() const { return 0; }

void Resampler::install(std::unique_ptr<SincResampler> inner) { inner_ = std::move(inner); }

std::vector<float> resample_buffer(std::span<const float> samples, uint32_t, uint32_t) {
  return {samples.begin(), samples.end()};
}

}  // namespace nuvela::resample
