#pragma once
// The recurrent noise suppressor: one state per audio stream, 480-sample frames at 48 kHz in
// 16-bit sample scale (about -32768..32767), output delayed by exactly 480 samples.
#include <array>
#include <memory>
#include <span>

#include "platform/rnnoise/features.h"
#include "platform/rnnoise/layout.h"
#include "platform/rnnoise/network.h"

namespace nuvela::rnnoise {

// What a caller needs of a suppressor; lets the engine run with a stand-in in tests.
class FrameSuppressor {
 public:
  virtual ~FrameSuppressor() = default;
  // Processes one frame; `in` and `out` may be the same memory. Returns the probability that
  // the frame holds speech.
  virtual float process_frame(std::span<const float, kFrameSize> in, std::span<float, kFrameSize> out) = 0;
};

// Input samples beyond this magnitude (1000 times full scale) are no sound a device makes; a
// frame holding one, or a NaN or an infinity, is processed as silence so that nothing of it
// reaches the suppressor's running state: it costs that frame and no other.
inline constexpr float kMaxInputMagnitude = 1000.0f * 32768.0f;

class Suppressor final : public FrameSuppressor {
 public:
  // Uses the compiled-in network.
  Suppressor();
  explicit Suppressor(std::unique_ptr<GainEstimator> estimator);
  float process_frame(std::span<const float, kFrameSize> in, std::span<float, kFrameSize> out) override;

 private:
  // Adds the pitch-delayed spectrum to bands whose gain is low but whose pitch correlation is
  // high, restoring the harmonics that band gains alone smear, then restores each band's energy.
  void apply_pitch_filter();

  std::unique_ptr<GainEstimator> estimator_;
  FeatureExtractor extractor_;
  FrameAnalysis analysis_;
  std::array<float, kBands> gains_{}, previous_gains_{}, band_values_{}, filtered_energy_{};
  std::array<float, kBins> per_bin_{};
  std::array<float, kWindowSize> synthesis_{};
  std::array<float, kFrameSize> overlap_{};
};

// A fresh suppressor with the compiled-in network.
std::unique_ptr<FrameSuppressor> create_suppressor();

}  // namespace nuvela::rnnoise
