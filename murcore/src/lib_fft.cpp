/*
 * Backs RealFft with a pair of KISS FFT plans, one per direction, made in the constructor and
 * freed by the deleter. The header holds them as void pointers, which keeps the library's types
 * out of it.
 */
#include "murcore/src/lib_fft.h"

#include <kiss_fftr.h>

#include <cstdlib>
#include <string>

#include "murcore/src/fatal.h"

namespace murcore {

// The spectrum buffers are handed over by pointer cast, so both complex types must have the same
// size.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>));

namespace {

kiss_fftr_cfg plan(size_t length, bool inverse) {
  // The real transform needs an even length, and the upper bound keeps the cast to int in range.
  kiss_fftr_cfg cfg = length > 0 && length % 2 == 0 && length < (1u << 30)
                          ? kiss_fftr_alloc(int(length), inverse ? 1 : 0, nullptr, nullptr)
                          : nullptr;
  if (!cfg) fatal("Could not plan a real FFT of length " + std::to_string(length));
  return cfg;
}

}  // namespace

void RealFft::PlanDeleter::operator()(void* p) const { kiss_fftr_free(p); }

RealFft::RealFft(size_t length)
    : length_(length), forward_plan_(plan(length, false)), inverse_plan_(plan(length, true)) {}

void RealFft::forward(std::span<const float> time, std::span<std::complex<float>> spectrum) const {
  // The library call takes no sizes, so a wrong span would go out of bounds.
  if (time.size() != length_ || spectrum.size() != bins()) fatal("FFT forward failed: length mismatch");
  kiss_fftr(static_cast<kiss_fftr_cfg>(forward_plan_.get()), time.data(),
            reinterpret_cast<kiss_fft_cpx*>(spectrum.data()));
}

void RealFft::inverse(std::span<const std::complex<float>> spectrum, std::span<float> time) const {
  if (time.size() != length_ || spectrum.size() != bins())
    fatal("Error during fft_inverse: length mismatch");
  kiss_fftri(static_cast<kiss_fftr_cfg>(inverse_plan_.get()),
             reinterpret_cast<const kiss_fft_cpx*>(spectrum.data()), time.data());
}

}  // namespace murcore
