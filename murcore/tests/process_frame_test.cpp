// Per-frame processing and the network step, run on probe networks with known outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/tests/log_capture.h"
#include "murcore/src/inference/runtime.h"
#include "murcore/tests/probe_fixture.h"

namespace murcore {
namespace {

using testing::model_config;
using testing::probe_model;
using testing::ProbeSet;
using testing::worst_delayed_error;

constexpr size_t kHop = 480;
constexpr size_t kLatency = 1440;

MurlaneRuntime make(ProbeSet set = {}, MurlaneRuntimeParams params = {}) {
  auto rt = MurlaneRuntime::create(probe_model(set), params);
  EXPECT_TRUE(rt.ok()) << (rt.ok() ? "" : rt.error().chain());
  return std::move(rt).value();
}

// Runs a mono signal through in hops; returns the output and the last frame's lsnr.
std::vector<float> run(MurlaneRuntime& rt, const std::vector<float>& in, float* last_lsnr = nullptr) {
  std::vector<float> out(in.size());
  for (size_t i = 0; i + kHop <= in.size(); i += kHop) {
    auto lsnr = rt.process_frame({in.data() + i, kHop}, {out.data() + i, kHop});
    EXPECT_TRUE(lsnr.ok()) << (lsnr.ok() ? "" : lsnr.error().message());
    if (last_lsnr && lsnr.ok()) *last_lsnr = *lsnr;
  }
  return out;
}

// A frame whose mean square, summed in f32 in row order, is exactly the silence threshold 1e-7
// (or the float just below it): a few powers of two whose squares add up without rounding.
std::vector<float> frame_with_mean_square(bool at_threshold) {
  float sum = 1e-7f * float(kHop);
  while (sum / float(kHop) < 1e-7f) sum = std::nextafter(sum, 1.0f);
  while (std::nextafter(sum, 0.0f) / float(kHop) >= 1e-7f) sum = std::nextafter(sum, 0.0f);
  if (!at_threshold) sum = std::nextafter(sum, 0.0f);
  std::vector<float> frame(kHop, 0.0f);
  size_t n = 0;
  for (float rest = sum; rest > 0.0f;) {
    const int e = std::ilogb(rest);
    const float root = std::ldexp(1.0f, (e - (e & 1)) / 2);
    frame[n++] = root;
    if (e & 1) frame[n++] = root;  // an odd power of two is twice an even one
    rest -= std::ldexp(1.0f, e);
  }
  float check = 0.0f;
  for (float x : frame) check += x * x;
  EXPECT_EQ(check / float(kHop) >= 1e-7f, at_threshold);
  return frame;
}

std::vector<float> snapshot(const SpectrumWindow& w) {
  std::vector<float> v;
  for (size_t i = 0; i < w.size(); ++i) v.insert(v.end(), w[i].f32(), w[i].f32() + w[i].size());
  return v;
}

TEST(ProcessFrame, StagesFollowTheLocalSnr) {
  // Mask 0.5 in every band, deep filter passing the centre frame: what reaches the output
  // shows which stages ran.
  struct Case {
    const char* encoder;
    float lsnr;
    double gain;  // of the whole signal, when both stages do the same to it
  };
  const auto in = testing::noise(kHop * 40);
  for (const Case c : {Case{"enc_lsnr_35", 35.0f, 1.0}, {"enc_lsnr_25", 25.0f, 0.5}, {"enc_lsnr_-15", -15.0f, 0.0}}) {
    MurlaneRuntime rt = make({.encoder = c.encoder, .erb_decoder = "erb_dec_half"});
    float lsnr = 0.0f;
    const auto out = run(rt, in, &lsnr);
    EXPECT_EQ(lsnr, c.lsnr);
    EXPECT_LT(worst_delayed_error(in, out, kLatency, c.gain), 1e-5) << c.encoder;
  }

  // Both stages: bins below 4.8 kHz are deep-filtered (unchanged), the rest carry the mask.
  for (const auto& [hz, gain] : {std::pair{1000.0f, 1.0}, {12000.0f, 0.5}}) {
    MurlaneRuntime rt = make({.encoder = "enc_lsnr_10", .erb_decoder = "erb_dec_half"});
    const auto in_tone = testing::sine(kHop * 40, hz);
    const auto out = run(rt, in_tone);
    EXPECT_LT(worst_delayed_error(in_tone, out, kLatency, gain, 4 * kHop), 1e-4) << hz;
  }
}

TEST(ProcessFrame, AttenuationLimitMixesTheDelayedNoisySignalBack) {
  const auto in = testing::noise(kHop * 30);
  struct Case {
    float limit_db;
    double gain;
  };
  // Below the lower bound the frame is silenced, so only the limit's share remains.
  for (const Case c : {Case{6.0f, 0.5011872}, {-6.0f, 0.5011872}, {20.0f, 0.1}, {100.0f, 0.0}, {150.0f, 0.0}}) {
    MurlaneRuntime rt = make({.encoder = "enc_lsnr_-15"});
    rt.set_attenuation_limit(c.limit_db);
    EXPECT_LT(worst_delayed_error(in, run(rt, in), kLatency, c.gain), 1e-5) << c.limit_db;
  }
  MurlaneRuntime rt = make();
  rt.set_attenuation_limit(99.99f);
  EXPECT_NEAR(*rt.attenuation_factor(), 1.00115e-5f, 1e-9f);  // 10^(-4.9995)
}

TEST(ProcessFrame, TooStrongALimitPassesTheInputUndelayed) {
  const auto in = testing::noise(kHop * 6);
  for (float limit : {0.0f, -0.005f, 0.009f}) {
    nuvela::test::LogCapture logs("info");
    MurlaneRuntime rt = make();
    rt.set_attenuation_limit(limit);
    EXPECT_EQ(logs.count("Attenuation limit too strong. No noise reduction will be performed"), 1u);
    float lsnr = 0.0f;
    EXPECT_EQ(run(rt, in, &lsnr), in) << limit;
    EXPECT_EQ(lsnr, 35.0f);
  }
}

TEST(ProcessFrame, SilenceChangesNothingOnceTheSoundIsOut) {
  MurlaneRuntime rt = make();
  const auto in = testing::noise(kHop * 5);
  run(rt, in);
  // Nine silent frames carry the sound's tail out (windows of 7, one analysis overlap, one
  // synthesis overlap); from then on silence skips.
  const auto tail = run(rt, std::vector<float>(kHop * 9, 0.0f));
  EXPECT_GT(*std::max_element(tail.begin(), tail.end()), 0.01f);
  EXPECT_EQ(snapshot(rt.spec_window()), std::vector<float>(snapshot(rt.spec_window()).size(), 0.0f));
  const auto spec_before = snapshot(rt.spec_window()), df_before = snapshot(rt.df_window());
  const std::vector<float> analysis(rt.dsp_states()[0].analysis_mem().begin(), rt.dsp_states()[0].analysis_mem().end());

  std::vector<float> zeros(kHop, 0.0f), out(kHop, 7.0f);
  auto lsnr = rt.process_frame(zeros, out);
  ASSERT_TRUE(lsnr.ok());
  EXPECT_EQ(*lsnr, -15.0f);
  EXPECT_EQ(out, zeros);
  EXPECT_EQ(snapshot(rt.spec_window()), spec_before);
  EXPECT_EQ(snapshot(rt.df_window()), df_before);
  EXPECT_TRUE(std::equal(analysis.begin(), analysis.end(), rt.dsp_states()[0].analysis_mem().begin()));

  // A mean square of exactly 1e-7 is not silence; the next float below it is.
  for (const bool at_threshold : {false, true}) {
    const auto frame = frame_with_mean_square(at_threshold);
    const auto df_now = snapshot(rt.df_window());
    const float got = rt.process_frame(frame, out).value();
    EXPECT_EQ(got == -15.0f, !at_threshold);
    EXPECT_EQ(snapshot(rt.df_window()) == df_now, !at_threshold);
  }
}

TEST(ProcessFrame, SoundBeforeASilenceComesOutOnTime) {
  // Networks that pass everything: the output must be the input 1440 samples later, the tail of
  // the first sound during the silence and the second sound where it belongs, whatever the gap.
  for (const size_t gap : {1, 3, 8, 9, 12, 40}) {
    std::vector<float> in = testing::noise(kHop * 10);
    in.resize(in.size() + kHop * gap, 0.0f);
    const auto second = testing::noise(kHop * 10, 0.3f, 7);
    in.insert(in.end(), second.begin(), second.end());
    in.resize(in.size() + kHop * 4, 0.0f);
    MurlaneRuntime rt = make({.encoder = "enc_lsnr_35"});
    EXPECT_LT(worst_delayed_error(in, run(rt, in), kLatency), 1e-5) << gap;
  }
}

TEST(ProcessFrame, ClippingWarningIsThrottled) {
  MurlaneRuntime rt = make();
  std::vector<float> out(kHop);
  {
    nuvela::test::LogCapture logs("info");
    auto in = testing::noise(kHop, 0.5f);
    in[17] = 0.9999f;
    ASSERT_TRUE(rt.process_frame(in, out).ok());
    EXPECT_EQ(logs.count("clipping"), 0u);
  }
  nuvela::test::LogCapture logs("info");
  for (int frame = 0; frame < 50; ++frame) {
    auto in = testing::noise(kHop, 0.5f, uint32_t(frame + 2));
    in[3] = frame % 2 ? 1.0f : -1.25f;
    ASSERT_TRUE(rt.process_frame(in, out).ok());
  }
  ASSERT_EQ(logs.count("Possible clipping detected"), 1u);
  EXPECT_EQ(logs.count("Possible clipping detected (1.250)."), 1u);
}

TEST(ProcessFrame, BadFramesAreErrors) {
  MurlaneRuntime rt = make();
  std::vector<float> out(kHop);
  auto in = testing::noise(kHop);
  // Not finite: refused before any state moves.
  const auto df_before = snapshot(rt.df_window());
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    in[100] = bad;
    EXPECT_FALSE(rt.process_frame(in, out).ok());
  }
  EXPECT_EQ(snapshot(rt.df_window()), df_before);
  in[100] = 0.1f;
  std::vector<float> short_out(kHop - 1);
  EXPECT_FALSE(rt.process_frame(in, short_out).ok());
  EXPECT_FALSE(rt.process_frame({in.data(), kHop - 1}, {out.data(), kHop - 1}).ok());
  EXPECT_TRUE(rt.process_frame(in, out).ok());

  // Absurdly large samples are refused like NaN; a constant 1e20 for many frames leaves the
  // normalisation states as they were, so that every later frame works.
  const auto erb_norm_before = std::vector<float>(rt.dsp_states()[0].erb_norm_state().begin(),
                                                  rt.dsp_states()[0].erb_norm_state().end());
  for (float huge : {1e17f, 1e24f, -1e30f}) {
    in[100] = huge;
    EXPECT_FALSE(rt.process_frame(in, out).ok()) << huge;
  }
  const std::vector<float> constant(kHop, 1e20f);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(rt.process_frame(constant, out).ok());
  EXPECT_EQ(std::vector<float>(rt.dsp_states()[0].erb_norm_state().begin(), rt.dsp_states()[0].erb_norm_state().end()),
            erb_norm_before);
  in[100] = 0.1f;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(rt.process_frame(in, out).ok());
    for (float y : out) ASSERT_TRUE(std::isfinite(y));
  }

  // A limit that is no number changes nothing.
  rt.set_attenuation_limit(12.0f);
  const auto factor = rt.attenuation_factor();
  rt.set_attenuation_limit(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(rt.attenuation_factor(), factor);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rt.process_frame(in, out).ok());
    for (float y : out) ASSERT_TRUE(std::isfinite(y));
  }

  // A network that answers NaN fails the frame instead of reaching the output.
  MurlaneRuntime nan = make({.erb_decoder = "erb_dec_nan"});
  auto result = nan.process_frame(in, out);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message().find("not finite"), std::string::npos);
}

TEST(ProcessFrame, TwoChannelsStayApartAndShareReducedMasks) {
  // Mask 1 for the first channel and 0.5 for the second, reduced over the channels or not.
  struct Case {
    uint8_t reduction;
    const char* mask;
    double left_gain, right_gain;
  };
  const Case cases[] = {
      {0, "erb_dec_ones", 1.0, 1.0}, {2, "erb_dec_ones", 1.0, 1.0},  // the mean divides by the channels
      {0, "erb_dec_rows", 1.0, 0.5}, {1, "erb_dec_rows", 1.0, 1.0},  {2, "erb_dec_rows", 0.75, 0.75},
  };
  for (const Case& c : cases) {
    MurlaneRuntime rt = make({.encoder = "enc_lsnr_25", .erb_decoder = c.mask},
                             {.channels = 2, .mask_reduction = c.reduction});
    const auto left = testing::noise(kHop * 12, 0.3f, 5), right = testing::sine(kHop * 12, 440.0f);
    std::vector<float> out_left(left.size()), out_right(right.size()), frame(2 * kHop), enhanced(2 * kHop);
    for (size_t i = 0; i < left.size(); i += kHop) {
      std::copy_n(left.begin() + long(i), kHop, frame.begin());
      std::copy_n(right.begin() + long(i), kHop, frame.begin() + kHop);
      ASSERT_TRUE(rt.process_frame(frame, enhanced).ok());
      std::copy_n(enhanced.begin(), kHop, out_left.begin() + long(i));
      std::copy_n(enhanced.begin() + kHop, kHop, out_right.begin() + long(i));
    }
    EXPECT_LT(worst_delayed_error(left, out_left, kLatency, c.left_gain), 1e-5) << int(c.reduction) << c.mask;
    EXPECT_LT(worst_delayed_error(right, out_right, kLatency, c.right_gain), 1e-5) << int(c.reduction) << c.mask;
  }
}

TEST(RunNetworks, StageDecisionWithInclusiveBounds) {
  // The encoder says 25 dB; the bounds move around it.
  struct Case {
    float min, max_erb, max_df;
    bool gains, zero_gains, coefs;
  };
  const Case cases[] = {
      {-10, 30, 20, true, false, false},   // stage 1 only
      {25, 30, 25, true, false, true},     // on both bounds: both stages
      {25.5f, 30, 30, true, true, false},  // below: silenced
      {-10, 25, 30, true, false, true},    // on the upper bound: both stages
      {-10, 24.5f, 30, false, false, false},  // above: neither, even with max_df higher
  };
  const auto in = testing::noise(kHop);
  std::vector<float> out(kHop);
  for (const Case& c : cases) {
    MurlaneRuntime rt = make({.encoder = "enc_lsnr_25", .erb_decoder = "erb_dec_half", .df_decoder = "df_dec_count"},
                             {.min_lsnr_db = c.min, .max_erb_lsnr_db = c.max_erb, .max_df_lsnr_db = c.max_df});
    ASSERT_TRUE(rt.process_frame(in, out).ok());
    auto o = rt.run_networks();
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->lsnr, 25.0f);
    ASSERT_EQ(o->erb_gains != nullptr, c.gains) << c.min << " " << c.max_erb << " " << c.max_df;
    if (o->erb_gains) {
      EXPECT_EQ(o->erb_gains->shape(), (nuvela::onnx::Shape{1, 32}));
      for (size_t b = 0; b < 32; ++b) EXPECT_EQ(o->erb_gains->f32()[b], c.zero_gains ? 0.0f : 0.5f);
    }
    ASSERT_EQ(o->df_coefs != nullptr, c.coefs);
    if (o->df_coefs) {
      // Per bin the taps one after another, each as (re, im): the decoder's values in order.
      EXPECT_EQ(o->df_coefs->shape(), (nuvela::onnx::Shape{1, 96, 5, 2}));
      for (size_t k = 0; k < o->df_coefs->size(); ++k) ASSERT_EQ(o->df_coefs->f32()[k], float(k));
    }
  }
}

TEST(RunNetworks, TraceLineAndNaN) {
  // NaN fails none of the bound comparisons: both stages run.
  const std::pair<const char*, const char*> cases[] = {
      {"enc_lsnr_25", "Enhancing frame with lsnr  25.0 dB. Applying stage 1: true and stage 2: false."},
      {"enc_lsnr_-15", "Enhancing frame with lsnr -15.0 dB. Applying stage 1: false and stage 2: false."},
      {"enc_lsnr_nan", "Enhancing frame with lsnr   NaN dB. Applying stage 1: true and stage 2: true."},
  };
  const auto in = testing::noise(kHop * 4);
  for (const auto& [encoder, line] : cases) {
    nuvela::test::LogCapture logs("murcore::inference=trace");
    MurlaneRuntime rt = make({.encoder = encoder});
    const auto out = run(rt, in);
    EXPECT_EQ(logs.count(line), 4u) << encoder;
    for (float v : out) ASSERT_TRUE(std::isfinite(v)) << encoder;
  }
  MurlaneRuntime rt = make({.encoder = "enc_lsnr_nan"});
  run(rt, in);
  auto o = rt.run_networks();
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(std::isnan(o->lsnr));
  EXPECT_NE(o->erb_gains, nullptr);
  EXPECT_NE(o->df_coefs, nullptr);
}

TEST(RunNetworks, EncoderReceivesTheStoredFeatures) {
  // The echoing encoder copies feat_erb into every e0 channel and feat_spec's real and
  // imaginary parts into alternate c0 channels.
  MurlaneRuntime rt = make({.encoder = "enc_echo"});
  const auto in = testing::noise(kHop * 3);
  run(rt, in);
  const auto& enc = *rt.encoder().state;
  const nuvela::onnx::Tensor& e0 = enc.output(0);
  const nuvela::onnx::Tensor& c0 = enc.output(5);
  ASSERT_EQ(e0.shape(), (nuvela::onnx::Shape{1, 64, 1, 32}));
  ASSERT_EQ(c0.shape(), (nuvela::onnx::Shape{1, 64, 1, 96}));
  const float* erb = rt.erb_features().f32();
  const float* spec = rt.spec_features().f32();
  bool any_nonzero = false;
  for (size_t b = 0; b < 32; ++b) {
    EXPECT_EQ(e0.f32()[63 * 32 + b], erb[b]);
    any_nonzero = any_nonzero || erb[b] != 0.0f;
  }
  for (size_t f = 0; f < 96; ++f) {
    EXPECT_EQ(c0.f32()[f], spec[2 * f]);
    EXPECT_EQ(c0.f32()[96 + f], spec[2 * f + 1]);
  }
  EXPECT_TRUE(any_nonzero);

  // The features are those of the signal processing for the same frames.
  DspState dsp(48000, 960, 480, 32, 2);
  dsp.init_erb_norm();
  dsp.init_unit_norm(96);
  std::vector<Complex> bins(481), low(96);
  std::vector<float> features(32);
  for (size_t i = 0; i < in.size(); i += kHop) {
    dsp.frame_analysis({in.data() + i, kHop}, bins);
    dsp.erb_features(bins, 0.99f, features);
    std::copy_n(bins.begin(), 96, low.begin());
    dsp.unit_norm(low, 0.99f);
  }
  for (size_t b = 0; b < 32; ++b) EXPECT_EQ(erb[b], features[b]);
  for (size_t f = 0; f < 96; ++f) EXPECT_EQ(Complex(spec[2 * f], spec[2 * f + 1]), low[f]);
}

}  // namespace
}  // namespace murcore
