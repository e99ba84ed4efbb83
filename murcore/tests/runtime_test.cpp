// Set-up of the runtime: networks, configuration, attenuation factor, model type, channels.
#include "murcore/src/inference/runtime.h"

#include <gtest/gtest.h>

#include <cmath>

#include <onnx/onnx_pb.h>

#include "engine/tests/log_capture.h"
#include "murcore/tests/probe_fixture.h"

namespace murcore {
namespace {

using testing::ConfigEdit;
using testing::model_config;
using testing::probe_model;
using testing::ProbeSet;

// Builds a runtime from the probe networks. Error text is fetched only when creation failed, so a
// good result is never asked for its error. EXPECT_TRUE only records a failure and does not stop
// the test, so set-ups meant to fail call MurlaneRuntime::create directly.
MurlaneRuntime make(MurlaneRuntimeParams params = {}, IniDocument config = model_config(), ProbeSet set = {}) {
  auto rt = MurlaneRuntime::create(probe_model(set, std::move(config)), params);
  EXPECT_TRUE(rt.ok()) << (rt.ok() ? "" : rt.error().chain());
  return std::move(rt).value();
}

// Graph outputs are indices into the wire list, so the name takes two look-ups. It tells which
// node ends the graph and so which mask reduction was put behind the decoder; at(0) throws if the
// graph has no output.
const std::string& output_name(const StreamingNetwork& net) {
  const auto& g = net.plan->graph();
  return g.wires[size_t(g.outputs.at(0))].name;
}

TEST(MurlaneRuntimeNew, CompiledInModelWithTheEngineSettings) {
  nuvela::test::LogCapture logs("info");
  auto rt = MurlaneRuntime::create(MurlaneModelParams::load_default(), MurlaneRuntimeParams{});
  ASSERT_TRUE(rt.ok()) << rt.error().chain();
  EXPECT_EQ(logs.count("Running with model type murlane3 lookahead 2"), 1u);
  EXPECT_EQ(logs.count("attenuation limit"), 0u);
  EXPECT_FALSE(rt->attenuation_factor().has_value());
  // 7 is conv_lookahead 2 + df_order 5, and the 5 below is max(lookahead 2, df_order 5). The 481
  // bins are 960 / 2 + 1.
  EXPECT_EQ(rt->spec_window().size(), 7u);
  EXPECT_EQ(rt->df_window().size(), 5u);
  EXPECT_EQ(rt->dsp_states().size(), 1u);
  EXPECT_EQ(rt->n_freqs(), 481u);
  EXPECT_EQ(rt->hop_size(), 480u);
  EXPECT_FLOAT_EQ(rt->norm_alpha(), 0.99f);
  // The default settings end in the mean reduction even with a single channel; the plain decoder
  // output is kept only for reduction 0.
  EXPECT_EQ(output_name(rt->erb_decoder()), "reduce_mask_div_ch");
  // The windows must start as zeros, since the first frames are processed against entries that no
  // input has filled yet. The shape ends in 481 bins of (re, im).
  for (size_t i = 0; i < rt->spec_window().size(); ++i) {
    const auto& entry = rt->spec_window()[i];
    EXPECT_EQ(entry.shape(), (nuvela::onnx::Shape{1, 1, 1, 481, 2}));
    for (size_t k = 0; k < entry.size(); ++k) ASSERT_EQ(entry.f32()[k], 0.0f);
  }
}

TEST(MurlaneRuntimeNew, AttenuationFactorFromTheLimit) {
  struct Case {
    float limit_db;
    std::optional<float> factor;
    const char* log;  // expected line, or nullptr for none
  };
  // The factor is 10^(-|limit| / 20): -30 dB gives 10^-1.5 = 0.0316, and the sign is dropped. From
  // 100 dB on there is no factor at all. 0.01 dB still gives 10^-0.0005 = 0.99885 and is logged as
  // 0 dB, while 0.005 dB is taken as exactly 1.
  const Case cases[] = {
      {100.0f, std::nullopt, nullptr},
      {150.0f, std::nullopt, nullptr},
      {-30.0f, 0.031622775f, "Running with an attenuation limit of 30 dB"},
      {20.0f, 0.1f, "Running with an attenuation limit of 20 dB"},
      {6.0f, 0.5011872f, "Running with an attenuation limit of 6 dB"},
      {0.01f, 0.9988494f, "Running with an attenuation limit of 0 dB"},
      {0.005f, 1.0f, "Attenuation limit too strong. No noise reduction will be performed"},
  };
  for (const Case& c : cases) {
    nuvela::test::LogCapture logs("info");
    MurlaneRuntime rt = make({.attenuation_limit_db = c.limit_db});
    // Must be an ASSERT: the factor is dereferenced below when one is expected.
    ASSERT_EQ(rt.attenuation_factor().has_value(), c.factor.has_value()) << c.limit_db;
    if (c.factor) {
      EXPECT_FLOAT_EQ(*rt.attenuation_factor(), *c.factor) << c.limit_db;
    }
    // The first letter is left out so that the search matches both "an attenuation limit" and
    // "Attenuation limit too strong". A count of 1 thus also shows that the two messages do not
    // appear together.
    EXPECT_EQ(logs.count("ttenuation limit"), c.log ? 1u : 0u) << c.limit_db;
    if (c.log) {
      EXPECT_EQ(logs.count(c.log), 1u) << c.limit_db;
    }
  }
}

TEST(MurlaneRuntimeNew, ModelTypeIsChecked) {
  const std::pair<const char*, const char*> cases[] = {
      {"murlane2", "Murlane2 models are deprecated. Please use version v0.3.1 for these models."},
      {"murlane4", "Unsupported model type murlane4"},
  };
  for (const auto& [model, error] : cases) {
    auto rt = MurlaneRuntime::create(probe_model({}, model_config({{"train", "model", model}})), {});
    ASSERT_FALSE(rt.ok()) << model;
    EXPECT_EQ(rt.error().message(), error);
  }
}

TEST(MurlaneRuntimeNew, ConfigurationFallbacksAndParseErrors) {
  // norm_alpha is taken as written; norm_tau is then never read, even when unreadable.
  MurlaneRuntime alpha = make({}, model_config({{"df", "norm_alpha", "0.95"}, {"df", "norm_tau", "soon"}}));
  EXPECT_FLOAT_EQ(alpha.norm_alpha(), 0.95f);

  // An empty value removes the key from [df], so df_order has to be found in [murlane].
  MurlaneRuntime order = make({}, model_config({{"df", "df_order", ""}, {"murlane", "df_order", "3"}}));
  EXPECT_EQ(order.df_order(), 3u);
  EXPECT_EQ(order.spec_window().size(), 5u);  // conv_lookahead 2 + df_order 3
  EXPECT_EQ(order.df_window().size(), 3u);    // max(lookahead 2, df_order 3)

  // A value that is present but unreadable is an error, not a reason to fall back: a negative
  // size, a fraction where an integer is needed, a word for a number. Here norm_tau is read
  // because no norm_alpha takes its place.
  for (const ConfigEdit& bad : {ConfigEdit{"df", "hop_size", "-480"}, ConfigEdit{"murlane", "conv_ch", "64.0"},
                                ConfigEdit{"df", "norm_tau", "one"}}) {
    auto rt = MurlaneRuntime::create(probe_model({}, model_config({bad})), {});
    EXPECT_FALSE(rt.ok()) << bad.key;
  }
}

TEST(MurlaneRuntimeNewDeathTest, MissingRequiredKeysStopTheProgram) {
  // conv_lookahead is read from [murlane] only.
  EXPECT_DEATH(MurlaneRuntime::create(probe_model({}, model_config({{"murlane", "conv_lookahead", ""},
                                                                    {"df", "conv_lookahead", "2"}})),
                                      {}),
               "conv_lookahead");
  // A missing key ends the process, unlike an unreadable one. EXPECT_DEATH runs the call in a
  // child process and looks for the key's name in its stderr.
  EXPECT_DEATH(MurlaneRuntime::create(probe_model({}, model_config({{"train", "model", ""}})), {}), "model");
}

TEST(MurlaneRuntimeNew, NetworkErrorsAreReturned) {
  MurlaneModelParams broken = probe_model();
  broken.erb_decoder_bytes.resize(broken.erb_decoder_bytes.size() / 2);
  EXPECT_FALSE(MurlaneRuntime::create(std::move(broken), {}).ok());

  MurlaneModelParams missing = probe_model();
  missing.df_decoder_bytes.clear();
  EXPECT_FALSE(MurlaneRuntime::create(std::move(missing), {}).ok());

  // Networks in each other's places do not have the inputs asked for.
  EXPECT_FALSE(MurlaneRuntime::create(probe_model({.encoder = "df_dec_identity"}), {}).ok());

  // An ERB decoder that declares no graph output, for each mask reduction.
  ::onnx::ModelProto erb;
  MurlaneModelParams base = probe_model();
  ASSERT_TRUE(erb.ParseFromArray(base.erb_decoder_bytes.data(), int(base.erb_decoder_bytes.size())));
  erb.mutable_graph()->clear_output();
  std::string no_outputs;
  erb.SerializeToString(&no_outputs);
  // Reduction 0 uses the decoder's output as it is, while 1 and 2 attach nodes to it, so each has
  // to cope with an empty output list. The parameters are built anew each time because create
  // takes them by move.
  for (uint8_t reduction : {0, 1, 2}) {
    MurlaneModelParams p = probe_model();
    p.erb_decoder_bytes.assign(no_outputs.begin(), no_outputs.end());
    auto rt = MurlaneRuntime::create(std::move(p), {.mask_reduction = reduction});
    ASSERT_FALSE(rt.ok());
    EXPECT_NE(rt.error().message().find("no output"), std::string::npos) << rt.error().chain();
  }
}

TEST(MurlaneRuntimeNew, AbsurdSizesAreErrors) {
  // Present but absurd: a clean error, so that the engine falls back to the other denoiser.
  const ConfigEdit cases[] = {{"df", "hop_size", "0"},          {"df", "fft_size", "961"},
                              {"df", "df_order", "2"},          {"df", "df_lookahead", "1000000"},
                              {"df", "nb_erb", "1099511627776"}, {"murlane", "conv_ch", "4611686018427387904"}};
  // The two largest values are 2^40 and 2^62. Both fit in 64 bits and so parse, which leaves their
  // rejection to the size checks; 2^62 floats of 4 bytes would wrap to a byte count of 0. The
  // message must name the offending key.
  for (const ConfigEdit& c : cases) {
    auto rt = MurlaneRuntime::create(probe_model({}, model_config({c})), {});
    ASSERT_FALSE(rt.ok()) << c.key << " = " << c.value;
    EXPECT_NE(rt.error().message().find(c.key), std::string::npos) << rt.error().chain();
  }
}

TEST(MurlaneRuntimeNew, MaskReductionNodesAndChannels) {
  struct Case {
    uint8_t reduction;
    uint64_t channels;
    const char* output;
  };
  // Reduction 0 keeps the network's own output "m", 1 takes the maximum and 2 the mean over the
  // channels. An unknown value such as 7 acts like the mean.
  for (const Case c : {Case{0, 1, "m"}, Case{1, 2, "reduce_mask_max"}, Case{2, 2, "reduce_mask_div_ch"},
                       Case{7, 2, "reduce_mask_div_ch"}}) {
    MurlaneRuntime rt = make({.channels = c.channels, .mask_reduction = c.reduction});
    EXPECT_EQ(output_name(rt.erb_decoder()), c.output) << int(c.reduction);
    EXPECT_EQ(rt.dsp_states().size(), c.channels);
    // The channel count becomes a fixed first dimension of the encoder's input, and the spectrum
    // window below has to agree with it.
    EXPECT_EQ(rt.encoder().plan->graph().wires[size_t(rt.encoder().plan->graph().inputs[0])].fact.shape->at(0),
              nuvela::onnx::Dim::of(int64_t(c.channels)));
    EXPECT_EQ(rt.spec_window()[0].dim(0), int64_t(c.channels));
    // Compared as std::string, because == on two char pointers would compare addresses.
    if (c.output == std::string("reduce_mask_div_ch")) {
      const auto& g = rt.erb_decoder().plan->graph();
      const int ch = g.find_wire("ch");
      ASSERT_GE(ch, 0);
      ASSERT_TRUE(g.wires[size_t(ch)].fact.konst);
      // The constant is the reciprocal of the channel count, 1 / 2, so the summed masks are
      // multiplied by it: masks 1 and 0.5 give 1.5 x 0.5 = 0.75.
      EXPECT_EQ(g.wires[size_t(ch)].fact.konst->f32()[0], 0.5f);
    }
  }
}

}  // namespace
}  // namespace murcore
