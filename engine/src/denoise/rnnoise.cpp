/*
 * Adapts blocks of -1..1 samples to the suppressor's fixed-size frames, using two member buffers
 * so that process() allocates nothing itself.
 */
#include "engine/src/denoise/rnnoise.h"

#include <algorithm>

namespace nuvela::denoise {
namespace {
constexpr float kToSampleScale = 32768.0f;
constexpr float kFromSampleScale = 1.0f / 32768.0f;  // 2^-15, exact
}  // namespace

// make_suppressor_ is declared before suppressor_, so it is already set when the initialiser of
// suppressor_ calls it.
RnnoiseDenoiser::RnnoiseDenoiser(SuppressorFactory make_suppressor)
    : make_suppressor_(std::move(make_suppressor)), suppressor_(make_suppressor_()) {}

void RnnoiseDenoiser::process(std::span<float> block) {
  const size_t n = std::min(block.size(), kFrameSize);
  if (n == 0) return;
  for (size_t i = 0; i < n; ++i) input_frame_[i] = block[i] * kToSampleScale;
  suppressor_->process_frame(input_frame_, output_frame_);
  for (size_t i = 0; i < n; ++i) block[i] = output_frame_[i] * kFromSampleScale;
}

void RnnoiseDenoiser::reset() { suppressor_ = make_suppressor_(); }

}  // namespace nuvela::denoise
