#pragma once
// The Murlane network runtime: three streaming networks (encoder, ERB decoder, deep-filter
// decoder) around the per-channel signal processing. Built once from the model parameters, then
// run one hop per call on one thread; nothing on the per-frame path allocates.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "murcore/src/inference/deep_filter.h"
#include "murcore/src/inference/model_params.h"
#include "murcore/src/lib.h"
#include "platform/core/error.h"
#include "platform/core/log_throttle.h"
#include "platform/onnx/model.h"
#include "platform/onnx/tensor.h"

namespace murcore {

// How the ERB mask is reduced over the channels. Any other byte value acts as Mean.
enum class MaskReduction : uint8_t { None = 0, Max = 1, Mean = 2 };

// Settings of a runtime. The defaults are the values the engine's back end passes.
struct MurlaneRuntimeParams {
  uint64_t channels = 1;
  float post_filter_beta = 0.02f;
  float attenuation_limit_db = 100.0f;  // 100 or more: no limit
  float min_lsnr_db = -10.0f;           // below: neither stage runs and the frame is silenced
  float max_erb_lsnr_db = 30.0f;        // above: neither stage runs, the frame passes
  float max_df_lsnr_db = 20.0f;         // above: the deep filter does not run
  uint8_t mask_reduction = uint8_t(MaskReduction::Mean);
  uint8_t post_filter_enabled = 0;
};

// One frame's result of the networks. The tensors are the runtime's own buffers, valid until
// the next frame; null when the stage did not run.
struct NetworkOutputs {
  const nuvela::onnx::Tensor* erb_gains = nullptr;  // [g, nb_erb], g = channels or 1
  float lsnr = 0.0f;                                // dB
  const nuvela::onnx::Tensor* df_coefs = nullptr;   // [channels, nb_df, df_order, 2]
};

// A network ready to run one frame, with its streaming state.
struct StreamingNetwork {
  std::shared_ptr<const nuvela::onnx::RunnablePlan> plan;
  std::unique_ptr<nuvela::onnx::RunState> state;
};

class MurlaneRuntime {
 public:
  // Loads, streams and optimises the three networks and builds the stream state. Consumes the
  // model parameters. Stops the program when a required configuration section or key is
  // missing; fails on a value that does not parse, a network the engine cannot prepare, or an
  // unsupported model type.
  static nuvela::Result<MurlaneRuntime> create(MurlaneModelParams model, const MurlaneRuntimeParams& params);

  // One hop per channel: `noisy` and `enhanced` are [channels, hop_size], row-major. Returns
  // the frame's local SNR estimate in dB. On an error the enhanced samples are unspecified.
  nuvela::Result<float> process_frame(std::span<const float> noisy, std::span<float> enhanced);
  // 100 dB or more removes the limit; below 0.01 dB the noisy signal passes unchanged.
  void set_attenuation_limit(float limit_db);

  // Features of the newest spectrum, the encoder, and the decoders the local SNR calls for.
  nuvela::Result<NetworkOutputs> run_networks();

  uint64_t channels() const { return channels_; }
  uint64_t hop_size() const { return hop_size_; }
  uint64_t fft_size() const { return fft_size_; }
  uint64_t n_freqs() const { return n_freqs_; }
  uint64_t nb_erb() const { return nb_erb_; }
  uint64_t nb_df() const { return nb_df_; }
  uint64_t df_order() const { return df_order_; }
  uint64_t lookahead() const { return lookahead_; }
  uint64_t conv_lookahead() const { return conv_lookahead_; }
  float norm_alpha() const { return norm_alpha_; }
  std::optional<float> attenuation_factor() const { return attenuation_factor_; }
  const SpectrumWindow& spec_window() const { return spec_window_; }
  const SpectrumWindow& df_window() const { return df_window_; }
  const std::vector<DspState>& dsp_states() const { return dsp_states_; }
  const nuvela::onnx::Tensor& erb_features() const { return *erb_features_; }
  const nuvela::onnx::Tensor& spec_features() const { return *spec_features_; }
  const StreamingNetwork& encoder() const { return encoder_; }
  const StreamingNetwork& erb_decoder() const { return erb_decoder_; }
  const StreamingNetwork& df_decoder() const { return df_decoder_; }

 private:
  MurlaneRuntime() = default;
  // Fills both windows with zero spectra and makes the frame and feature tensors.
  nuvela::Status init_stream();
  nuvela::Result<float> enhance(std::span<const float> noisy, std::span<float> enhanced, size_t rows);

  nuvela::onnx::Tensor frame_spec_;                  // [channels, 1, 1, n_freqs, 2]
  nuvela::onnx::SharedTensor erb_features_;          // [channels, 1, 1, nb_erb]
  nuvela::onnx::SharedTensor spec_features_;         // [channels, 1, nb_df, 2]
  nuvela::onnx::Tensor feat_spec_;                   // spec_features as [channels, 2, 1, nb_df]
  nuvela::onnx::Tensor erb_gains_;                   // the last frame's gains
  nuvela::onnx::Tensor df_coefs_;                    // the last frame's coefficients
  StreamingNetwork encoder_;
  StreamingNetwork erb_decoder_;
  StreamingNetwork df_decoder_;
  std::vector<DspState> dsp_states_;
  SpectrumWindow spec_window_;  // conv_lookahead + df_order spectra; gains go to entry df_order - 1
  SpectrumWindow df_window_;    // max(lookahead, df_order) noisy spectra for the deep filter
  std::optional<float> attenuation_factor_;
  // Silent frames still to run in full before silence may skip: as long as sound is left in the
  // windows or the overlap memories, it has to come out on time.
  uint64_t sound_in_flight_ = 0;
  // Frames after the last sound frame until none of it is left in the windows or the overlaps.
  uint64_t frames_to_clear_sound_ = 0;
  uint64_t lookahead_ = 0;
  uint64_t conv_lookahead_ = 0;
  uint64_t sr_ = 0;
  uint64_t channels_ = 0;
  uint64_t fft_size_ = 0;
  uint64_t hop_size_ = 0;
  uint64_t nb_erb_ = 0;
  uint64_t min_nb_erb_freqs_ = 0;
  uint64_t nb_df_ = 0;
  uint64_t n_freqs_ = 0;
  uint64_t df_order_ = 0;
  float post_filter_beta_ = 0.0f;
  float norm_alpha_ = 0.0f;
  float min_lsnr_db_ = 0.0f;
  float max_erb_lsnr_db_ = 0.0f;
  float max_df_lsnr_db_ = 0.0f;
  bool post_filter_enabled_ = false;
  nuvela::LogThrottle clipping_log_;
};

// Multiplies the bins of each band by its gain, band b spanning erb_widths[b] bins from where
// band b - 1 ended; stops when the gains or the widths run out.
void apply_band_gains(std::span<Complex> spectrum, std::span<const float> gains, std::span<const uint64_t> erb_widths);
// enhanced = enhanced x (1 - factor) + factor x noisy, bin for bin.
void attenuation_mix(std::span<Complex> enhanced, std::span<const Complex> noisy, float factor);

}  // namespace murcore
