#pragma once
// The processing settings chosen by calibration and applied by the engine. Copied by value.
// Its JSON form is written and read with the calibration report (report.h), keys in the order
// denoise_strength, agc_target_rms, agc_max_gain, highpass_cutoff, limiter_threshold.
#include <cstdint>
#include <string_view>

namespace nuvela {

enum class DenoiseStrength : uint8_t { Low = 0, Medium = 1, High = 2, Auto = 3 };

struct PipelineConfig {
  float agc_target_rms = 0.1f;     // target level of the automatic gain control, linear RMS
  float agc_max_gain = 10.0f;      // largest gain of the automatic gain control, linear
  float highpass_cutoff = 80.0f;   // high-pass cutoff in Hz
  float limiter_threshold = 0.95f; // peak threshold of the limiter, linear
  DenoiseStrength denoise_strength = DenoiseStrength::High;

  bool operator==(const PipelineConfig&) const = default;
};

// The strength's name in JSON texts: "Low", "Medium", "High" or "Auto".
constexpr std::string_view denoise_strength_name(DenoiseStrength s) {
  switch (s) {
    case DenoiseStrength::Low: return "Low";
    case DenoiseStrength::Medium: return "Medium";
    case DenoiseStrength::High: return "High";
    case DenoiseStrength::Auto: return "Auto";
  }
  return "Auto";
}

}  // namespace nuvela
