#pragma once
// Real FFT of one analysis window. The forward transform is scaled by 1/960 and the inverse is
// left unscaled, so a round trip returns the input.
#include <complex>
#include <memory>
#include <span>

#include "platform/rnnoise/layout.h"

struct kiss_fftr_state;

namespace nuvela::rnnoise {

class WindowFft {
 public:
  WindowFft();
  void forward(std::span<const float, kWindowSize> time, std::span<std::complex<float>, kBins> freq);
  void inverse(std::span<const std::complex<float>, kBins> freq, std::span<float, kWindowSize> time);

 private:
  struct Free {
    void operator()(kiss_fftr_state* p) const;
  };
  std::unique_ptr<kiss_fftr_state, Free> forward_, inverse_;
};

}  // namespace nuvela::rnnoise
