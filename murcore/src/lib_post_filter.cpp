/*
 * Lowers bins that the networks already reduced strongly and leaves those near full gain almost
 * untouched.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "murcore/src/lib.h"

namespace murcore {

void post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta) {
  const size_t bins = std::min(noisy.size(), enhanced.size()) / 4 * 4;
  for (size_t k = 0; k < bins; ++k) {
    const float noisy_mag = std::hypot(noisy[k].real(), noisy[k].imag());
    const float enhanced_mag = std::hypot(enhanced[k].real(), enhanced[k].imag());
    float g = enhanced_mag / (noisy_mag + 1e-12f);
    g = std::isnan(g) ? 1.0f : std::min(g, 1.0f);
    // Keeps g_sin above zero; a silent bin would otherwise divide 0 by 0.
    g = std::max(g, 1e-12f);
    const float g_sin = g * std::sin(g * std::numbers::pi_v<float> * 0.5f);
    const float ratio = g / g_sin;
    // For beta 0.02 and g 0.5, ratio² is 2 and pf is 1.02 / 1.04, about 0.98.
    const float pf = ((1.0f + beta) * g / (ratio * ratio * beta + 1.0f)) / g;
    enhanced[k] *= pf;
  }
}

}  // namespace murcore
