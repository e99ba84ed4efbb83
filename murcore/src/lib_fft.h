#pragma once
// Real-input FFT of one even length, planned once. Both directions are unnormalised: the
// inverse of the forward transform of x is N·x. Running a plan allocates nothing.
#include <complex>
#include <cstddef>
#include <memory>
#include <span>

namespace murcore {

class RealFft {
 public:
  // Aborts when the length cannot be planned (odd or zero).
  explicit RealFft(size_t length);

  size_t length() const { return length_; }
  size_t bins() const { return length_ / 2 + 1; }

  // X[k] = sum_n x[n] e^(-2πikn/N) for k = 0 .. N/2. Sizes must be length() and bins().
  void forward(std::span<const float> time, std::span<std::complex<float>> spectrum) const;
  // The real sequence whose forward transform is N times the spectrum; the imaginary parts of
  // bin 0 and bin N/2 are ignored.
  void inverse(std::span<const std::complex<float>> spectrum, std::span<float> time) const;

 private:
  struct PlanDeleter {
    void operator()(void* plan) const;
  };
  size_t length_;
  std::unique_ptr<void, PlanDeleter> forward_plan_;
  std::unique_ptr<void, PlanDeleter> inverse_plan_;
};

}  // namespace murcore
