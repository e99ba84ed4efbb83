#pragma once
// Asynchronous band-limited resampler of one channel: windowed-sinc interpolation from an
// oversampled table, a fixed input chunk per step, and a ratio that can be moved within a bound
// while running, ramped over one chunk.
//
// Output sample j sits at input position j / ratio: the output is aligned with the input, and
// the first step produces fewer samples because each output waits for the 128 input samples
// that follow it (the converter's delay).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace nuvela::resample {

class SincResampler {
 public:
  static constexpr size_t kSincLen = 256;
  static constexpr size_t kOversampling = 128;
  // The cutoff as a fraction of the lower rate's Nyquist frequency.
  static constexpr float kCutoff = 0.8947277f;

  // nullptr when the ratio is not positive and finite or the chunk is empty.
  static std::unique_ptr<SincResampler> create(double ratio, double max_relative_change,
                                               size_t chunk);

  // Converts exactly chunk() input samples; writes at most out.size() samples and returns how
  // many it wrote (samples that do not fit are produced by the next step).
  size_t process(std::span<const float> chunk, std::span<float> out);
  // Moves to a new ratio over the output of the next step. False, and no change, when the ratio
  // lies outside the bound around the creation ratio.
  bool set_ratio(double ratio);
  double ratio() const { return ratio_; }
  size_t chunk() const { return chunk_; }
  size_t sinc_len() const { return kSincLen; }

 private:
  SincResampler(double ratio, double max_relative_change, size_t chunk);

  using Dot4 = void (*)(const float* input, const float* rows, float* sums);

  // kOversampling + 3 kernels of kSincLen taps, phases -1 .. 129; shared by every converter
  // with the same cutoff.
  std::shared_ptr<const std::vector<float>> table_;
  std::vector<float> buffer_; // input history and the current chunk
  size_t buffered_ = 0;
  double position_;            // input position of the next output sample, in buffer_ indices
  double ratio_;
  double target_ratio_;
  double ratio_step_ = 0.0;
  size_t ramp_left_ = 0;
  double min_ratio_;
  double max_ratio_;
  size_t chunk_;
  Dot4 dot4_;
};

}  // namespace nuvela::resample
