#pragma once
// The per-pipeline signal stages around a denoiser: high-pass, denoiser with its attenuation
// limit, AGC; the limiter (run by the owner after `process`) and the adaptive strength stage
// live here too. Mono f32 at 48 kHz in blocks of 480 samples.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/src/calibration/pipeline_config.h"
#include "engine/src/denoise/mod.h"
#include "engine/src/processing/adaptive.h"
#include "engine/src/processing/agc.h"
#include "engine/src/processing/biquad.h"
#include "engine/src/processing/limiter.h"

namespace nuvela::chain {

using processing::AttenuationLimit;

inline constexpr size_t kBlock = 480;

// The attenuation limit of a strength (0 low, 1 medium, 2 high, 3 auto; above 3 acts as auto):
// low 6 dB, medium 12 dB, high off, auto whatever the adaptive stage chose.
AttenuationLimit limit_for_strength(uint8_t strength, AttenuationLimit adaptive);

class ProcessingChain {
 public:
  explicit ProcessingChain(std::unique_ptr<denoise::Denoiser> denoiser);

  // AGC target and maximum gain, high-pass cutoff (redesigned only when it moves by more than
  // 0.1 Hz) and limiter threshold.
  void apply_config(const PipelineConfig& config);
  // High-pass, attenuation limit, denoiser, AGC on one 480-sample block, in place.
  void process(std::span<float> block, bool limit_on, float limit_db);
  // Renders a whole buffer through this chain, limiter included, with the chain's and the
  // limiter's delay removed: sample k of the result is input sample k processed.
  std::vector<float> process_offline_block(std::span<const float> samples, uint8_t strength);

  processing::Agc& agc() { return agc_; }
  const processing::Agc& agc() const { return agc_; }
  processing::Limiter& limiter() { return limiter_; }
  const processing::Limiter& limiter() const { return limiter_; }
  processing::AdaptiveStrength& adaptive() { return adaptive_; }
  const processing::AdaptiveStrength& adaptive() const { return adaptive_; }
  denoise::Denoiser& denoiser() { return *denoiser_; }
  const denoise::Denoiser& denoiser() const { return *denoiser_; }

  float highpass_cutoff() const { return highpass_cutoff_; }
  const processing::Biquad& highpass() const { return highpass_; }

 private:
  float highpass_cutoff_ = 80.0f;
  processing::Biquad highpass_;
  std::unique_ptr<denoise::Denoiser> denoiser_;
  std::optional<AttenuationLimit> last_limit_;
  bool native_limit_ = true;
  std::vector<float> dry_delay_;
  uint64_t dry_pos_ = 0;
  processing::Agc agc_;
  processing::Limiter limiter_;
  processing::AdaptiveStrength adaptive_;
};

using DenoiserFactory = std::function<std::unique_ptr<denoise::Denoiser>()>;

// Cleans a whole 48 kHz recording in two passes: the first only settles the AGC's gain, the
// second starts from that gain and gives the result, of the input's length and aligned with it.
// Each pass builds its own denoiser with `make_denoiser`.
std::vector<float> render_offline(const PipelineConfig& config, std::span<const float> samples,
                                  uint8_t strength, const DenoiserFactory& make_denoiser);
// The same with the program's denoiser (`denoise::create_denoiser`).
std::vector<float> render_offline(const PipelineConfig& config, std::span<const float> samples,
                                  uint8_t strength);

}  // namespace nuvela::chain
