#pragma once
// One second-order filter section in direct form I, all in single precision.
#include <span>

namespace nuvela::processing {

struct Biquad {
  // Coefficients normalised so that a0 = 1.
  float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
  // Last two inputs and outputs.
  float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;

  float step(float x) {
    const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
  // Filters the samples in place.
  void process(std::span<float> samples) {
    for (float& s : samples) s = step(s);
  }
  void clear_state() { x1 = x2 = y1 = y2 = 0.0f; }
};

}  // namespace nuvela::processing
