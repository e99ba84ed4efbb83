/*
 * Wraps kiss_fftr for one fixed window length. The constructor builds a forward and an inverse
 * plan once, and the transforms then run on the caller's buffers.
 */
#include "platform/rnnoise/fft.h"

#include <kiss_fftr.h>

#include <cstdlib>
#include <stdexcept>

namespace nuvela::rnnoise {

// The transforms reinterpret complex buffers as kiss_fft_cpx in place, so the build must stop if
// the sizes differ, as with a kiss_fft built for double.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>));

void WindowFft::Free::operator()(kiss_fftr_state* p) const { kiss_fftr_free(p); }

WindowFft::WindowFft()
    : forward_(kiss_fftr_alloc(int(kWindowSize), 0, nullptr, nullptr)),
      inverse_(kiss_fftr_alloc(int(kWindowSize), 1, nullptr, nullptr)) {
  if (!forward_ || !inverse_) throw std::bad_alloc();
}

void WindowFft::forward(std::span<const float, kWindowSize> time,
                        std::span<std::complex<float>, kBins> freq) {
  auto* out = reinterpret_cast<kiss_fft_cpx*>(freq.data());
  kiss_fftr(forward_.get(), time.data(), out);
  constexpr float scale = 1.f / float(kWindowSize);
  for (auto& c : freq) c *= scale;
}

void WindowFft::inverse(std::span<const std::complex<float>, kBins> freq,
                        std::span<float, kWindowSize> time) {
  kiss_fftri(inverse_.get(), reinterpret_cast<const kiss_fft_cpx*>(freq.data()), time.data());
}

}  // namespace nuvela::rnnoise
