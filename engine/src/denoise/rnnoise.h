#pragma once
// The recurrent-suppressor back end: scales blocks to 16-bit sample scale and back around one
// suppressor frame. Latency 480 samples; the chain applies the attenuation limit itself.
#include <array>
#include <functional>
#include <memory>

#include "engine/src/denoise/mod.h"
#include "platform/rnnoise/suppressor.h"

namespace nuvela::denoise {

// Builds a fresh per-stream suppressor state; called at creation and on every reset.
using SuppressorFactory = std::function<std::unique_ptr<rnnoise::FrameSuppressor>()>;

class RnnoiseDenoiser final : public Denoiser {
 public:
  static constexpr size_t kFrameSize = rnnoise::kFrameSize;

  explicit RnnoiseDenoiser(SuppressorFactory make_suppressor = rnnoise::create_suppressor);

  // Processes the first 480 samples of the block. A shorter block fills the start of the frame
  // (the rest keeps the previous block's samples) and gets back only its own length; samples
  // past 480 are left as they are.
  void process(std::span<float> block) override;
  void reset() override;
  uint64_t latency_samples() const override { return kFrameSize; }
  bool set_attenuation_limit(bool limit_on, float limit_db) override { return false; }

 private:
  SuppressorFactory make_suppressor_;
  std::array<float, kFrameSize> output_frame_{};
  std::array<float, kFrameSize> input_frame_{};
  std::unique_ptr<rnnoise::FrameSuppressor> suppressor_;
};

}  // namespace nuvela::denoise
