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
  // Filters the samples in place. The state lives in locals meanwhile: the samples could alias
  // the members as far as the compiler knows, which would force a store per sample.
  void process(std::span<float> samples) {
    float in1 = x1, in2 = x2, out1 = y1, out2 = y2;
    for (float& s : samples) {
      const float x = s;
      const float y = b0 * x + b1 * in1 + b2 * in2 - a1 * out1 - a2 * out2;
      in2 = in1;
      in1 = x;
      out2 = out1;
      out1 = y;
      s = y;
    }
    x1 = in1;
    x2 = in2;
    y1 = out1;
    y2 = out2;
  }
  void clear_state() { x1 = x2 = y1 = y2 = 0.0f; }
};

}  // namespace nuvela::processing
