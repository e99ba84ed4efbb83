// Set-up of the runtime: the three networks in their streaming form, the configuration, the
// attenuation factor and the stream state.
#include "murcore/src/inference/runtime.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "murcore/src/inference/config_keys.h"
#include "platform/core/log.h"

namespace murcore {

using nuvela::Error;
using nuvela::Result;
using nuvela::Status;
namespace onnx = nuvela::onnx;

namespace {

constexpr const char* kTarget = "murcore::inference";

// The values index kStart, kInit and kName in set_up_network, so those tables must keep this
// order.
enum class Network { Encoder, ErbDecoder, DfDecoder };

// One input of a network; its place in the vector is its position in the model.
struct NetworkInput {
  const char* name;
  onnx::Fact fact;
};

// The input facts of a network for `channels` channels, with the time axis s.
Result<std::vector<NetworkInput>> input_facts(Network which, const IniSection& df, const IniSection& murlane,
                                              uint64_t channels, onnx::Symbol s) {
  using onnx::Dim;
  const auto f32 = [&](std::initializer_list<Dim> dims) { return onnx::Fact(onnx::DType::F32, onnx::DimVec(dims)); };
  // The channel count is fixed, while time stays symbolic until set_up_network turns the model
  // into one that takes a single step per run.
  const Dim ch = Dim::of(int64_t(channels)), t = Dim::symbol(s);
  // Sizes that shape the inputs; the full range check of the configuration comes later, these
  // only have to keep the shape arithmetic in bounds.
  constexpr uint64_t kMaxSize = 1 << 16;
  // Accepts 1 to 65536. Even with both factors at the top, nb_erb * conv_ch is 2^32, which int64_t
  // holds easily.
  const auto sized = [&](const IniSection& section, const char* key) -> Result<uint64_t> {
    auto v = required_u64(section, key);
    if (!v) return v.take_error();
    if (*v == 0 || *v > kMaxSize)
      return Error("Invalid value " + std::to_string(*v) + " for " + key + " in the model configuration");
    return v;
  };
  // Also keeps zero away from reduce_mask, which divides by this count.
  if (channels == 0 || channels > 64) return Error("a runtime takes 1 to 64 channels");
  auto nb_erb = sized(df, "nb_erb");
  if (!nb_erb) return nb_erb.take_error();
  const int64_t erb = int64_t(*nb_erb);
  if (which == Network::Encoder) {
    auto nb_df = sized(df, "nb_df");
    if (!nb_df) return nb_df.take_error();
    return std::vector<NetworkInput>{{"feat_erb", f32({ch, Dim::of(1), t, Dim::of(erb)})},
                                     {"feat_spec", f32({ch, Dim::of(2), t, Dim::of(int64_t(*nb_df))})}};
  }
  // Read for the DF decoder alone, so it holds a value only on the branch that dereferences it.
  std::optional<int64_t> nb_df;
  if (which == Network::DfDecoder) {
    auto parsed = sized(df, "nb_df");
    if (!parsed) return parsed.take_error();
    nb_df = int64_t(*parsed);
  }
  auto conv_ch = sized(murlane, "conv_ch");
  if (!conv_ch) return conv_ch.take_error();
  const Dim cc = Dim::of(int64_t(*conv_ch));
  // Multiplied before dividing. With nb_erb = 32 and conv_ch = 64, emb has 32 * 64 / 4 = 512
  // values per frame, e3 and e2 have 8 bands, e1 has 16 and e0 has 32.
  const Dim emb = Dim::of(erb * int64_t(*conv_ch) / 4);
  if (which == Network::DfDecoder)
    return std::vector<NetworkInput>{{"emb", f32({ch, t, emb})}, {"c0", f32({ch, cc, t, Dim::of(*nb_df)})}};
  // run_networks passes these by position, so a change of order here needs the same change there.
  return std::vector<NetworkInput>{{"emb", f32({ch, t, emb})},
                                   {"e3", f32({ch, cc, t, Dim::of(erb / 4)})},
                                   {"e2", f32({ch, cc, t, Dim::of(erb / 4)})},
                                   {"e1", f32({ch, cc, t, Dim::of(erb / 2)})},
                                   {"e0", f32({ch, cc, t, Dim::of(erb)})}};
}

// Text for the debug log. The encoder and DF decoder cases index two inputs directly and rely on
// input_facts giving exactly those.
std::string describe_inputs(Network which, const std::vector<NetworkInput>& inputs, const onnx::SymbolTable& symbols) {
  const auto fact = [&](size_t i) { return inputs[i].fact.to_string(&symbols); };
  switch (which) {
    case Network::Encoder:
      return "Encoder input: \n feat_erb  [" + fact(0) + "]\n feat_spec [" + fact(1) + "]";
    case Network::ErbDecoder: {
      std::string text = "ERB decoder input: \n emb [" + fact(0) + "]";
      for (size_t i = 1; i < inputs.size(); ++i) text += fmt::format("\n {}  [{}]", inputs[i].name, fact(i));
      return text;
    }
    case Network::DfDecoder:
      return "DF decoder input: \n emb [" + fact(0) + "]\n c0  [" + fact(1) + "]";
  }
  return {};
}

// Reduces the mask (the typed model's first output, channels first) over the channels.
Status reduce_mask(onnx::TypedModel& model, uint8_t reduction, uint64_t channels) {
  if (model.output_count() == 0) return Error("the ERB decoder has no output");
  const std::string mask = model.output_name(0);
  // The setting arrives as a plain byte; a value other than None or Max falls to the default and
  // gives the mean.
  switch (MaskReduction(reduction)) {
    case MaskReduction::None:
      // Keeps one mask per channel and only renames the output.
      return model.set_output_names({"m"});
    case MaskReduction::Max: {
      // Axis 0 is the channels: each band takes the largest gain of any channel, and enhance
      // applies that one row to all of them.
      auto node = model.add_reduce("reduce_mask_max", mask, onnx::Reducer::Max, {0});
      if (!node) return node.take_error();
      return model.set_output_names({*node});
    }
    default: {
      auto sum = model.add_reduce("reduce_mask_sum", mask, onnx::Reducer::Sum, {0});
      if (!sum) return sum.take_error();
      // The mean is the sum times 1 / channels: gains of 0.2 and 0.6 sum to 0.8, times 0.5 gives
      // 0.4. The constant's four axes of length 1 broadcast over the mask.
      const float share = 1.0f / float(channels);
      auto ch = model.add_const("ch", onnx::Tensor::from_f32(onnx::Shape{1, 1, 1, 1}, {&share, 1}));
      if (!ch) return ch.take_error();
      auto mean = model.add_mul("reduce_mask_div_ch", *sum, *ch);
      if (!mean) return mean.take_error();
      return model.set_output_names({*mean});
    }
  }
}

// Loads one network and turns it into an optimised model that consumes one frame per run.
Result<onnx::TypedModel> set_up_network(Network which, std::span<const uint8_t> bytes, const IniSection& df,
                                        const IniSection& murlane, const MurlaneRuntimeParams& params) {
  static constexpr const char* kStart[] = {"Start init encoder.", "Start init ERB decoder.", "Start init DF decoder."};
  static constexpr const char* kInit[] = {"Init encoder", "Init ERB decoder", "Init DF decoder"};
  const size_t index = size_t(which);

  auto model = onnx::OnnxLoader{}.with_ignore_output_shapes(true).model_for_bytes(bytes);
  if (!model) return model.take_error();
  NV_DEBUG(kTarget, kStart[index]);
  // The same symbol must mark the time axis in the input facts and be given to into_pulsed, or the
  // model would not be cut along time.
  const onnx::Symbol s = model->symbol("S");

  auto inputs = input_facts(which, df, murlane, params.channels, s);
  if (!inputs) return inputs.take_error();
  NV_DEBUG(kTarget, describe_inputs(which, *inputs, model->symbols()));
  std::vector<std::string> names;
  for (size_t i = 0; i < inputs->size(); ++i) {
    // Facts are set by position, before the inputs get their names, so the order of input_facts
    // has to be that of the network file.
    if (auto st = model->set_input_fact(i, (*inputs)[i].fact); !st) return st.take_error();
    names.emplace_back((*inputs)[i].name);
  }
  if (auto st = model->set_input_names(names); !st) return st.take_error();
  if (which == Network::Encoder) {
    // Fixes the output order that run_networks reads through EncoderOutput. The ERB decoder gets
    // no names here; reduce_mask names its output later.
    if (auto st = model->set_output_names({"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}); !st) return st.take_error();
  } else if (which == Network::DfDecoder) {
    if (auto st = model->set_output_names({"coefs"}); !st) return st.take_error();
  }

  static constexpr const char* kName[] = {"encoder", "ERB decoder", "DF decoder"};
  if (model->output_count() == 0) return Error(std::string("the ") + kName[index] + " network has no output");
  // The steps from here on depend on their order: shapes are inferred, the graph is typed and
  // simplified, and only then made streaming. Each conversion consumes the model before it, so
  // none of the earlier ones may be used again.
  if (auto st = model->analyse(true); !st) return st.take_error();
  auto typed = std::move(*model).into_typed();
  if (!typed) return typed.take_error();
  auto decluttered = std::move(*typed).into_decluttered();
  if (!decluttered) return decluttered.take_error();
  // A pulse of 1 makes each run consume one step of S, one frame; what a layer needs from earlier
  // frames is carried in the run state.
  auto pulsed = std::move(*decluttered).into_pulsed(s, 1);
  if (!pulsed) return pulsed.take_error();
  NV_INFO(kTarget, kInit[index]);
  auto streaming = std::move(*pulsed).into_typed();
  if (!streaming) return streaming.take_error();
  // Added after the streaming conversion, so the reduction sees single frames, and before
  // into_optimized, so that its nodes are optimised too.
  if (which == Network::ErbDecoder)
    if (auto st = reduce_mask(*streaming, params.mask_reduction, params.channels); !st) return st.take_error();
  return std::move(*streaming).into_optimized();
}

// Pairs a plan with its own run state. The state carries the stream from run to run, so a network
// must be given its frames in order.
Result<StreamingNetwork> make_runnable(onnx::TypedModel model) {
  auto plan = onnx::RunnablePlan::create(std::move(model));
  if (!plan) return plan.take_error();
  StreamingNetwork network;
  network.plan = std::move(*plan);
  network.state = std::make_unique<onnx::RunState>(network.plan);
  return network;
}

// Linear share of the noisy signal that a limit of `limit_db` keeps; absent for no limit.
std::optional<float> factor_for_limit(float a) {
  // Expects a magnitude that is not NaN; both callers see to that. A limit of 20 dB gives 10^(-1)
  // = 0.1, so a tenth of the noisy amplitude stays in the mix.
  if (a >= 100.0f) return std::nullopt;
  // Exactly 1.0, because enhance compares with == to copy the input through and skip the networks.
  if (a < 0.01f) return 1.0f;
  return std::pow(10.0f, -a / 20.0f);
}

constexpr const char* kTooStrong = "Attenuation limit too strong. No noise reduction will be performed";

}  // namespace

// Takes the model by value, since its configuration is moved out and its network bytes are
// released on the way. The stream state comes last, as its sizes derive from the fields set here.
Result<MurlaneRuntime> MurlaneRuntime::create(MurlaneModelParams model, const MurlaneRuntimeParams& params) {
  // Must live to the end of the function: murlane and df refer into it.
  const IniDocument config = std::move(model.config);
  const IniSection& murlane = required_section(config, "murlane");
  const IniSection& df = required_section(config, "df");

  std::vector<onnx::TypedModel> typed;
  // Pointers, so that the loop can free each network's bytes as soon as it is converted. The order
  // is that of slots further down.
  const std::pair<Network, std::vector<uint8_t>*> networks[] = {{Network::Encoder, &model.encoder_bytes},
                                                                {Network::ErbDecoder, &model.erb_decoder_bytes},
                                                                {Network::DfDecoder, &model.df_decoder_bytes}};
  for (const auto& [which, bytes] : networks) {
    auto net = set_up_network(which, *bytes, df, murlane, params);
    if (!net) return net.take_error();
    typed.push_back(std::move(*net));
    // The swap gives the memory back at once, where clear() would keep the capacity, so the file
    // bytes of one network are gone before the next is set up.
    std::vector<uint8_t>().swap(*bytes);  // the network bytes are not needed any more
  }
  MurlaneRuntime rt;
  StreamingNetwork* slots[] = {&rt.encoder_, &rt.erb_decoder_, &rt.df_decoder_};
  for (size_t i = 0; i < 3; ++i) {
    auto runnable = make_runnable(std::move(typed[i]));
    if (!runnable) return runnable.take_error();
    *slots[i] = std::move(*runnable);
  }

  auto cfg = read_murlane_config(df, murlane);
  if (!cfg) return cfg.take_error();

  // No number as the limit means no limit.
  const float a = std::isnan(params.attenuation_limit_db) ? 100.0f : std::fabs(params.attenuation_limit_db);
  // The sign was dropped above, so -12 and 12 both give 10^(-12/20), about 0.25.
  rt.attenuation_factor_ = factor_for_limit(a);
  if (a < 0.01f)
    NV_WARN(kTarget, kTooStrong);
  else if (a < 100.0f)
    NV_INFO(kTarget, fmt::format("Running with an attenuation limit of {:.0f} dB", a));

  const std::string model_type(required_value(required_section(config, "train"), "model"));
  if (model_type == "murlane2")
    return Error("Murlane2 models are deprecated. Please use version v0.3.1 for these models.");
  if (model_type != "murlane3") return Error("Unsupported model type " + model_type);

  // The larger look-ahead sets which noisy spectrum enhance pairs with the enhanced one. With a
  // convolution look-ahead of 2, a DF look-ahead of at most 2 and order 5, it takes index 4 of 7
  // in spec_window_ and index 2 of 5 in df_window_, both two places from the end.
  rt.lookahead_ = std::max(cfg->conv_lookahead, cfg->df_lookahead);
  NV_INFO(kTarget, fmt::format("Running with model type {} lookahead {}", model_type, rt.lookahead_));

  rt.sr_ = cfg->sr;
  rt.channels_ = params.channels;
  rt.fft_size_ = cfg->fft_size;
  rt.hop_size_ = cfg->hop_size;
  rt.nb_erb_ = cfg->nb_erb;
  rt.min_nb_erb_freqs_ = cfg->min_nb_erb_freqs;
  rt.nb_df_ = cfg->nb_df;
  // A real signal's spectrum has fft_size / 2 + 1 distinct bins: 960 samples give 481.
  rt.n_freqs_ = cfg->fft_size / 2 + 1;
  rt.df_order_ = cfg->df_order;
  rt.conv_lookahead_ = cfg->conv_lookahead;
  rt.post_filter_beta_ = params.post_filter_beta;
  rt.norm_alpha_ = cfg->norm_alpha;
  rt.min_lsnr_db_ = params.min_lsnr_db;
  rt.max_erb_lsnr_db_ = params.max_erb_lsnr_db;
  rt.max_df_lsnr_db_ = params.max_df_lsnr_db;
  rt.post_filter_enabled_ = params.post_filter_enabled != 0;
  if (auto st = rt.init_stream(); !st) return st.take_error();
  return rt;
}

// Builds everything that changes from frame to frame, sized from the fields that create has just
// set.
Status MurlaneRuntime::init_stream() {
  const int64_t ch = int64_t(channels_), bins = int64_t(n_freqs_);
  const int64_t spectrum_shape[] = {ch, 1, 1, bins, 2};
  auto zero_spectrum = onnx::Tensor::zeros(onnx::DType::F32, spectrum_shape);
  if (!zero_spectrum) return zero_spectrum.take_error();
  // Zero spectra stand in for the frames before the stream began, so enhance can index both
  // windows from the first frame on.
  spec_window_.fill(conv_lookahead_ + df_order_, *zero_spectrum);
  df_window_.fill(std::max(lookahead_, df_order_), *zero_spectrum);
  // A frame's samples reach the next analyses through the window overlap, its spectrum stays in
  // the longer window until it falls out, and the synthesis overlap carries it one frame more.
  const uint64_t overlap_frames = (fft_size_ + hop_size_ - 1) / std::max<uint64_t>(hop_size_, 1);
  // With fft_size 960 and hop 480 the overlap is (960 + 479) / 480 = 2 frames; windows of 7 and 5
  // then give 7 + 2 = 9. process_frame runs that many silent frames in full after sound.
  frames_to_clear_sound_ = std::max(spec_window_.size(), df_window_.size()) + overlap_frames;

  // One state per channel, because normalisation and overlap must not mix between channels. States
  // that already exist are kept as they are.
  while (dsp_states_.size() < channels_) {
    DspState& dsp = dsp_states_.emplace_back(sr_, fft_size_, hop_size_, nb_erb_, min_nb_erb_freqs_);
    dsp.init_erb_norm();
    dsp.init_unit_norm(nb_df_);
  }

  // Moved only now: both windows were filled from this tensor above.
  frame_spec_ = std::move(*zero_spectrum);
  const int64_t erb_shape[] = {ch, 1, 1, int64_t(nb_erb_)};
  const int64_t spec_shape[] = {ch, 1, int64_t(nb_df_), 2};
  // This and erb_shape are the encoder's input shapes with a time axis of 1. spec_shape keeps re
  // and im last, as complex values need, and run_networks reorders them into this layout.
  const int64_t feat_spec_shape[] = {ch, 2, 1, int64_t(nb_df_)};
  auto erb = onnx::shared_zeros(erb_shape);
  if (!erb) return erb.take_error();
  auto spec = onnx::shared_zeros(spec_shape);
  if (!spec) return spec.take_error();
  auto feat_spec = onnx::Tensor::zeros(onnx::DType::F32, feat_spec_shape);
  if (!feat_spec) return feat_spec.take_error();
  erb_features_ = std::move(*erb);
  spec_features_ = std::move(*spec);
  feat_spec_ = std::move(*feat_spec);
  // Room for the decoders' outputs, so that no frame allocates.
  erb_gains_ = onnx::Tensor(onnx::DType::F32, onnx::Shape{ch, int64_t(nb_erb_)});
  df_coefs_ = onnx::Tensor(onnx::DType::F32, onnx::Shape{ch, int64_t(nb_df_), int64_t(df_order_), 2});
  return nuvela::ok_status();
}

void MurlaneRuntime::set_attenuation_limit(float limit_db) {
  // A limit that is no number says nothing: the present one stays.
  if (std::isnan(limit_db)) return;
  const float x = std::fabs(limit_db);
  if (x < 0.01f)
    NV_WARN(kTarget, kTooStrong);
  else if (x < 100.0f)
    NV_DEBUG(kTarget, fmt::format("Setting attenuation limit to {:.1f} dB", x));
  // enhance reads the factor for each frame, so a change counts from the next one and leaves the
  // stream state alone. From 100 dB up the factor is absent and the noisy signal is not mixed in.
  attenuation_factor_ = factor_for_limit(x);
}

}  // namespace murcore
