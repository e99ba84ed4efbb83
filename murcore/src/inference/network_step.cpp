// The network half of a frame: features of the newest spectrum, the encoder, and the decoders
// that the frame's local SNR calls for.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "murcore/src/fatal.h"
#include "murcore/src/inference/runtime.h"
#include "platform/core/log.h"

namespace murcore {

using nuvela::Error;
using nuvela::Result;
namespace onnx = nuvela::onnx;

namespace {

// Positions of the encoder's outputs. The order must match the names that set_up_network gives
// them: e0, e1, e2, e3, emb, c0, lsnr. The last enumerator is their count, 7.
enum EncoderOutput : size_t { kE0, kE1, kE2, kE3, kEmb, kC0, kLsnr, kEncoderOutputs };

// Reads the data as f32, so callers test the dtype first.
bool all_finite(const onnx::Tensor& t) {
  const float* v = t.f32();
  for (size_t i = 0; i < t.size(); ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

const onnx::Tensor& last_output(const onnx::RunState& state, const char* network) {
  if (state.output_count() == 0) fatal(std::string(network) + " has no output");
  return state.output(state.output_count() - 1);
}

// "{:5.1f}", with NaN spelled as the network runtime's logs always have.
std::string format_lsnr(float lsnr) { return std::isnan(lsnr) ? "  NaN" : fmt::format("{:5.1f}", lsnr); }

}  // namespace

// Expects the newest spectrum in frame_spec_, where enhance puts it. The result points at
// erb_gains_ and df_coefs_, which later frames overwrite, so it must be used before the next call;
// a null pointer means that the stage has nothing to apply.
Result<NetworkOutputs> MurlaneRuntime::run_networks() {
  auto spec = frame_spec_.view_f32();
  if (!spec) return spec.take_error();
  auto erb_view = onnx::shared_tensor_view_mut(erb_features_);
  if (!erb_view) return erb_view.take_error();
  auto spec_view = onnx::shared_tensor_view_mut(spec_features_);
  if (!spec_view) return spec_view.take_error();

  const auto spectra = complex_view(*spec, onnx::Shape{frame_spec_.dim(0), int64_t(n_freqs_)});
  if (!spectra) fatal("frame spectrum of another shape: " + spectra.error().message());
  const auto spec_rows = complex_view(*spec_view, onnx::Shape{spec_features_->dim(0), int64_t(nb_df_)});
  if (!spec_rows) fatal("spectrum features of another shape: " + spec_rows.error().message());
  // The smallest of the four counts keeps each row access below in bounds.
  const size_t rows = std::min({size_t(frame_spec_.dim(0)), size_t(erb_features_->dim(0)),
                                size_t(spec_features_->dim(0)), dsp_states_.size()});
  for (size_t c = 0; c < rows; ++c) {
    const std::span<const Complex> bins = spectra->row(c);
    // Checked before copy_n, which would otherwise read past the row.
    if (bins.size() < nb_df_) fatal("channel spectrum with fewer bins than the deep filter treats");
    dsp_states_[c].erb_features(bins, norm_alpha_, {erb_view->data + c * nb_erb_, nb_erb_});
    const std::span<Complex> low = spec_rows->row(c);
    // The lowest nb_df_ bins are copied first because unit_norm works on the features; frame_spec_
    // itself stays unnormalised.
    std::copy_n(bins.begin(), nb_df_, low.begin());
    dsp_states_[c].unit_norm(low, norm_alpha_);
  }

  // feat_spec: [channels, 1, nb_df, (re, im)] as [channels, (re, im), 1, nb_df].
  const float* src = spec_view->data;
  // Splits the interleaved pairs into a plane of real and a plane of imaginary parts. With nb_df_
  // = 96, bin 1 of channel 0 moves from src[2] and src[3] to dst[1] and dst[97].
  float* dst = feat_spec_.f32();
  for (size_t c = 0; c < size_t(spec_features_->dim(0)); ++c)
    for (size_t f = 0; f < nb_df_; ++f)
      for (size_t part = 0; part < 2; ++part) dst[(c * 2 + part) * nb_df_ + f] = src[(c * nb_df_ + f) * 2 + part];

  // Inputs go by position, in the order of input_facts: feat_erb, then feat_spec.
  const onnx::Tensor* encoder_inputs[] = {erb_features_.get(), &feat_spec_};
  if (auto st = encoder_.state->run(encoder_inputs); !st) return st.take_error();
  const onnx::RunState& enc = *encoder_.state;
  // Guards every enc.output index used below.
  if (enc.output_count() < kEncoderOutputs) fatal("the encoder has fewer outputs than it must give");

  NetworkOutputs out;
  const onnx::Tensor& lsnr = enc.output(kLsnr);
  if (lsnr.dtype() != onnx::DType::F32 || lsnr.size() == 0)
    return Error("the encoder's lsnr output is " + lsnr.describe() + ", not a non-empty f32 tensor");
  // Only the first value is read; it decides the stages for all channels together.
  out.lsnr = lsnr.f32()[0];

  // NaN fails none of the comparisons: both stages run.
  const bool stage1 = !(out.lsnr < min_lsnr_db_ || out.lsnr > max_erb_lsnr_db_);
  // With limits of -10, 30 and 20 dB for min, ERB and DF, an lsnr of 5 runs both stages, 25 the
  // ERB stage alone, and -12 or 35 neither.
  const bool stage2 = stage1 && !(out.lsnr > max_df_lsnr_db_);
  NV_TRACE("murcore::inference", fmt::format("Enhancing frame with lsnr {} dB. Applying stage 1: {} and stage 2: {}.",
                                             format_lsnr(out.lsnr), stage1, stage2));

  if (stage1) {
    // Same order as the ERB decoder's entries in input_facts, from the deepest encoder level to
    // e0.
    const onnx::Tensor* inputs[] = {&enc.output(kEmb), &enc.output(kE3), &enc.output(kE2), &enc.output(kE1),
                                    &enc.output(kE0)};
    if (auto st = erb_decoder_.state->run(inputs); !st) return st.take_error();
    erb_gains_.assign(last_output(*erb_decoder_.state, "the ERB decoder"));
    if (erb_gains_.rank() == 0) fatal("the ERB decoder's mask has no dimensions");
    // Axis 1 is removed twice because the next axis moves into its place: [2, 1, 1, 32] becomes
    // [2, 1, 32], then [2, 32].
    for (int removal = 0; removal < 2; ++removal)
      if (auto st = erb_gains_.remove_axis(1); !st) return Error("unexpected ERB mask shape", st.take_error());
    // The dtype test comes first, since all_finite reads floats. A NaN or infinite gain would
    // spoil every bin of its band.
    if (erb_gains_.dtype() != onnx::DType::F32 || !all_finite(erb_gains_))
      return Error("the ERB decoder gave gains that are not finite numbers");
    out.erb_gains = &erb_gains_;
  } else if (out.lsnr < min_lsnr_db_) {
    // Below the minimum the frame is muted with zero gains and no decoder runs. The resize is
    // needed because an earlier mask, for instance one reduced over the channels, may have left
    // another shape.
    erb_gains_.resize(onnx::DType::F32, onnx::Shape{int64_t(channels_), int64_t(nb_erb_)});
    erb_gains_.fill_zero();
    out.erb_gains = &erb_gains_;
  }

  if (stage2) {
    const onnx::Tensor* inputs[] = {&enc.output(kEmb), &enc.output(kC0)};
    if (auto st = df_decoder_.state->run(inputs); !st) return st.take_error();
    df_coefs_.assign(last_output(*df_decoder_.state, "the DF decoder"));
    // deep_filter takes one complex coefficient per channel, bin and filter tap; an output with
    // another number of elements cannot take this shape and is reported.
    const int64_t shape[] = {frame_spec_.dim(0), int64_t(nb_df_), int64_t(df_order_), 2};
    if (auto st = df_coefs_.reshape(shape); !st) return Error("unexpected deep-filter coefficients", st.take_error());
    if (df_coefs_.dtype() != onnx::DType::F32 || !all_finite(df_coefs_))
      return Error("the DF decoder gave coefficients that are not finite numbers");
    out.df_coefs = &df_coefs_;
  }
  return out;
}

}  // namespace murcore
