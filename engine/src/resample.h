#pragma once
// Sample-rate conversion of mono f32 streams: fixed input chunks, pass-through when both rates
// are equal, a late switch-on that joins seamlessly onto audio already played, and a bounded
// ratio adjustment for clock-drift control.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace nuvela::resample {

class SincResampler;

class Resampler {
 public:
  // Both rates positive. A chunk below 16 becomes 16. Equal rates give pass-through mode.
  Resampler(uint32_t from_rate, uint32_t to_rate, uint64_t chunk);
  ~Resampler();
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;

  // Appends the converted samples to `out` (never clears it). Any number of samples, none too.
  // Nothing is allocated while `out` has room and at most 8 chunks wait.
  void process(std::span<const float> samples, std::vector<float>& out);
  // Switches pass-through mode to resampling; `history` is the audio most recently passed
  // through. What comes out afterwards continues exactly where the history ended.
  void prime(std::span<const float> history);
  // Steers the ratio to nominal x r, r clamped to [1/1.02, 1.02], reached gradually over the
  // next chunk. Changes of 1e-9 or less are ignored.
  void set_relative_ratio(double r);

  // Output samples by which the conversion lags (0 in pass-through mode).
  uint64_t delay() const;
  // Input samples waiting for a full chunk.
  uint64_t pending() const { return input_.size(); }
  // False in pass-through mode.
  bool is_resampling() const { return inner_ != nullptr; }
  uint64_t chunk() const { return chunk_; }
  double nominal_ratio() const { return nominal_ratio_; }
  double relative_ratio() const { return relative_ratio_; }
  uint32_t from_rate() const { return from_rate_; }
  uint32_t to_rate() const { return to_rate_; }

 private:
  uint64_t max_output() const;
  void install(std::unique_ptr<SincResampler> inner);
  void run_chunk(std::span<const float> chunk, std::vector<float>& out);

  std::vector<float> input_;
  std::vector<float> output_buffer_;
  std::unique_ptr<SincResampler> inner_;
  // Built at creation in pass-through mode, so that switching on later allocates nothing.
  std::unique_ptr<SincResampler> standby_;
  uint64_t chunk_;
  uint64_t skip_ = 0;
  double nominal_ratio_;
  double relative_ratio_ = 1.0;
  uint32_t from_rate_;
  uint32_t to_rate_;
};

// Converts a whole recording: exactly floor(n x to / from) samples, aligned with the input (the
// converter's start-up is withheld, its end flushed with silence). A rate of 0 gives nothing.
std::vector<float> resample_buffer(std::span<const float> samples, uint32_t from_rate,
                                   uint32_t to_rate);

}  // namespace nuvela::resample
