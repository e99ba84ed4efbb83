#include "engine/src/processing/limiter.h"

#include <cmath>

namespace nuvela::processing {

Limiter::Limiter() { gains_.fill(1.0f); }

void Limiter::process(std::span<float>) {}

void Limiter::set_threshold(float threshold) {
  if (std::isfinite(threshold) && !(threshold < 0.0f)) threshold_ = threshold;
}

}  // namespace nuvela::processing
