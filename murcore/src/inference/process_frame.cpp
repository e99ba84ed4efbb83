// One hop of the runtime: analysis, the two spectrum windows, the network stages, the deep
// filter, the attenuation mix and the synthesis.
#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "murcore/src/fatal.h"
#include "murcore/src/inference/runtime.h"
#include "platform/core/log.h"

namespace murcore {

using nuvela::Error;
using nuvela::Result;
namespace onnx = nuvela::onnx;

namespace {

constexpr float kSilenceMeanSquare = 1e-7f;
constexpr float kClippingPeak = 0.9999f;
constexpr float kSilenceLsnr = -15.0f;
constexpr float kPassThroughLsnr = 35.0f;
// 1000 times full scale: no device gives more. A frame beyond it is refused like a NaN; its
// spectrum's power would overflow the feature normalisation and poison it for good.
constexpr float kMaxSampleMagnitude = 1000.0f;

// The spectrum tensors as [channels, n_freqs] complex values; their shapes are the runtime's own.
ComplexArray<Complex> spectra_of(onnx::Tensor& t, uint64_t n_freqs) {
  auto floats = t.view_f32_mut();
  if (!floats) fatal("spectrum tensor: " + floats.error().message());
  auto view = complex_view(*floats, onnx::Shape{t.dim(0), int64_t(n_freqs)});
  if (!view) fatal("spectrum tensor: " + view.error().message());
  return *view;
}

ComplexArray<const Complex> spectra_of(const onnx::Tensor& t, uint64_t n_freqs) {
  auto floats = t.view_f32();
  if (!floats) fatal("spectrum tensor: " + floats.error().message());
  auto view = complex_view(*floats, onnx::Shape{t.dim(0), int64_t(n_freqs)});
  if (!view) fatal("spectrum tensor: " + view.error().message());
  return *view;
}

}  // namespace

void apply_band_gains(std::span<Complex> spectrum, std::span<const float> gains, std::span<const uint64_t> erb_widths) {
  size_t offset = 0;
  for (size_t b = 0; b < gains.size() && b < erb_widths.size(); ++b) {
    if (erb_widths[b] > spectrum.size() - offset) fatal("ERB bands reach past the spectrum");
    for (size_t k = offset; k < offset + erb_widths[b]; ++k) spectrum[k] *= gains[b];
    offset += erb_widths[b];
  }
}

void attenuation_mix(std::span<Complex> enhanced, std::span<const Complex> noisy, float factor) {
  for (Complex& e : enhanced) e *= 1.0f - factor;
  for (size_t k = 0; k < enhanced.size() && k < noisy.size(); ++k) enhanced[k] += factor * noisy[k];
}

Result<float> MurlaneRuntime::process_frame(std::span<const float> noisy, std::span<float> enhanced) {
  if (noisy.size() != channels_ * hop_size_ || enhanced.size() != noisy.size())
    return Error(fmt::format("a frame is {} channels of {} samples, got {} in and {} out", channels_, hop_size_,
                             noisy.size(), enhanced.size()));
  float sum = 0.0f, peak = 0.0f;
  bool finite = true;
  for (float x : noisy) {
    sum += x * x;
    peak = std::max(peak, std::fabs(x));  // a NaN never wins
    finite = finite && std::isfinite(x);
  }
  // A NaN, infinite or absurdly large sample would poison the normalisation states for good;
  // refuse the frame before anything moves.
  if (!finite) return Error("the input frame holds a sample that is not a finite number");
  if (peak > kMaxSampleMagnitude) return Error(fmt::format("the input frame holds a sample of {:g}, beyond any device", peak));
  if (sum / float(noisy.size()) < kSilenceMeanSquare) {
    // A silent frame right after sound runs in full, or the last 30 ms of that sound would wait
    // in the windows until the input comes back and then play out of place. Once it is out,
    // silence costs nothing and moves nothing.
    if (sound_in_flight_ == 0) {
      std::fill(enhanced.begin(), enhanced.end(), 0.0f);
      return kSilenceLsnr;
    }
    --sound_in_flight_;
    return enhance(noisy, enhanced, noisy.size() / hop_size_);
  }
  sound_in_flight_ = frames_to_clear_sound_;
  if (peak > kClippingPeak)
    if (const auto held_back = clipping_log_.pass()) {
      // Formatted on the stack and queued: frames run on the pipeline thread.
      char text[64];
      const auto r = fmt::format_to_n(text, sizeof text, "Possible clipping detected ({:.3f}).", peak);
      const std::string_view line(text, std::min(r.size, sizeof text));
      if (*held_back) NV_RT_LOG(Warn, "murcore::inference", line, .field("suppressed", *held_back));
      else NV_RT_LOG(Warn, "murcore::inference", line, );
    }
  return enhance(noisy, enhanced, noisy.size() / hop_size_);
}

Result<float> MurlaneRuntime::enhance(std::span<const float> noisy, std::span<float> enhanced, size_t rows) {
  {
    const ComplexArray<Complex> spec = spectra_of(frame_spec_, n_freqs_);
    const size_t channels = std::min({rows, size_t(frame_spec_.dim(0)), dsp_states_.size()});
    for (size_t c = 0; c < channels; ++c)
      dsp_states_[c].frame_analysis(noisy.subspan(c * hop_size_, hop_size_), spec.row(c));
  }
  spec_window_.push(frame_spec_);
  df_window_.push(frame_spec_);

  if (attenuation_factor_ == 1.0f) {
    std::copy(noisy.begin(), noisy.end(), enhanced.begin());
    return kPassThroughLsnr;
  }

  auto outputs = run_networks();
  if (!outputs) return outputs.take_error();

  onnx::Tensor& gained = spec_window_[df_order_ - 1];
  if (const onnx::Tensor* gains = outputs->erb_gains) {
    const ComplexArray<Complex> spec = spectra_of(gained, n_freqs_);
    const std::span<const uint64_t> widths = dsp_states_.at(0).erb_widths();
    const size_t g = size_t(gains->dim(0)), width = size_t(gains->size()) / std::max<size_t>(g, 1);
    const std::span<const float> all(gains->f32(), gains->size());
    if (g < rows) {
      for (size_t c = 0; c < size_t(gained.dim(0)); ++c) apply_band_gains(spec.row(c), all, widths);
    } else {
      for (size_t c = 0; c < g && c < size_t(gained.dim(0)); ++c)
        apply_band_gains(spec.row(c), all.subspan(c * width, width), widths);
    }
  }
  frame_spec_.assign(gained);

  if (outputs->df_coefs)
    if (auto st = deep_filter(df_window_, *outputs->df_coefs, nb_df_, df_order_, n_freqs_, frame_spec_); !st)
      return st.take_error();

  const ComplexArray<const Complex> noisy_spec =
      spectra_of(std::as_const(df_window_)[std::max(lookahead_, df_order_) - lookahead_ - 1], n_freqs_);
  const ComplexArray<Complex> spec = spectra_of(frame_spec_, n_freqs_);
  const std::span<const Complex> all_noisy(noisy_spec.data, noisy_spec.size());
  const std::span<Complex> all_enhanced(spec.data, spec.size());
  const float lsnr = outputs->lsnr;
  if (!(lsnr < min_lsnr_db_) && !(lsnr > max_erb_lsnr_db_) && post_filter_enabled_)
    post_filter(all_noisy, all_enhanced, post_filter_beta_);
  if (attenuation_factor_) attenuation_mix(all_enhanced, all_noisy, *attenuation_factor_);

  const size_t channels = std::min({rows, size_t(frame_spec_.dim(0)), dsp_states_.size()});
  for (size_t c = 0; c < channels; ++c)
    dsp_states_[c].frame_synthesis(spec.row(c), enhanced.subspan(c * hop_size_, hop_size_));
  return lsnr;
}

}  // namespace murcore
