#pragma once
// The network back end: a thin wrapper that feeds blocks to the Murlane runtime one hop at a
// time. Latency 1440 samples; the runtime applies the attenuation limit itself.
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/src/denoise/mod.h"
#include "murcore/src/inference/model_params.h"
#include "platform/core/error.h"
#include "platform/core/log_throttle.h"

namespace nuvela::denoise {

// What the wrapper needs of the network runtime: one mono channel, frames of hop_size()
// samples, stream state kept inside.
class MurlaneFrameRuntime {
 public:
  virtual ~MurlaneFrameRuntime() = default;
  virtual size_t hop_size() const = 0;
  // Fills `enhanced` from `noisy` (both hop_size() samples); returns the frame's local SNR
  // estimate in dB.
  virtual Result<float> process_frame(std::span<const float> noisy, std::span<float> enhanced) = 0;
  // 100 dB or more means no limit.
  virtual void set_attenuation_limit(float limit_db) = 0;
};

// Builds a runtime from the compiled-in model with the wrapper's fixed settings; used at
// creation and on every reset.
using MurlaneRuntimeBuilder = std::function<Result<std::unique_ptr<MurlaneFrameRuntime>>()>;

// The builder for the runtime linked into this program: the compiled-in model.
Result<std::unique_ptr<MurlaneFrameRuntime>> build_murlane_runtime();
// The same runtime from other model parameters, with the wrapper's settings.
Result<std::unique_ptr<MurlaneFrameRuntime>> build_murlane_runtime_from(murcore::MurlaneModelParams model);

class MurlaneDenoiser final : public Denoiser {
 public:
  static constexpr uint64_t kLatencySamples = 1440;  // 30 ms
  static constexpr float kNoLimitDb = 100.0f;

  // Fails with the runtime's error when the network cannot be set up.
  static Result<std::unique_ptr<MurlaneDenoiser>> create(
      MurlaneRuntimeBuilder build = build_murlane_runtime);

  // Copies min(block length, hop) samples in and, when the frame succeeds, back out; a failed
  // frame leaves the block as it came in and is logged, the first time and then at most once
  // every 5 seconds with the number of failures held back.
  void process(std::span<float> block) override;
  // Rebuilds the runtime; a failed rebuild keeps the old one and reports nothing.
  void reset() override;
  uint64_t latency_samples() const override { return kLatencySamples; }
  bool set_attenuation_limit(bool limit_on, float limit_db) override;

 private:
  MurlaneDenoiser(MurlaneRuntimeBuilder build, std::unique_ptr<MurlaneFrameRuntime> runtime);

  MurlaneRuntimeBuilder build_;
  std::unique_ptr<MurlaneFrameRuntime> runtime_;
  std::vector<float> input_frame_;   // [1, hop], row-major
  std::vector<float> output_frame_;  // [1, hop]
  size_t hop_;
  LogThrottle error_log_;
};

}  // namespace nuvela::denoise
