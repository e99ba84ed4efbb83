// The network back end end to end, on the compiled-in model (whatever networks it holds) and
// on probe networks whose outputs are known.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "engine/src/denoise/murlane.h"
#include "platform/core/testing/alloc_counter.h"
#include "engine/tests/log_capture.h"
#include "murcore/src/inference/runtime.h"
#include "murcore/tests/probe_fixture.h"

namespace nuvela::denoise {
namespace {

using murcore::testing::probe_model;
using murcore::testing::ProbeSet;
using murcore::testing::worst_delayed_error;

constexpr size_t kBlock = 480;

std::unique_ptr<MurlaneDenoiser> with_probes(ProbeSet set) {
  auto d = MurlaneDenoiser::create([set] { return build_murlane_runtime_from(probe_model(set)); });
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().chain());
  return std::move(d).value();
}

std::vector<float> process(Denoiser& d, const std::vector<float>& in) {
  std::vector<float> out(in);
  for (size_t i = 0; i + kBlock <= out.size(); i += kBlock) d.process({out.data() + i, kBlock});
  return out;
}

// What holds for any compiled-in model, trained or not: it builds, streams block after block
// with finite output, and a reset starts the stream afresh.
TEST(MurlaneProbes, CompiledInModelStreamsAndResetsToAFreshStream) {
  auto d = MurlaneDenoiser::create();
  ASSERT_TRUE(d.ok()) << d.error().chain();
  EXPECT_EQ((*d)->latency_samples(), 1440u);
  auto in = murcore::testing::sine(kBlock * 50, 440.0f, 0.1f);
  const auto noise = murcore::testing::noise(in.size(), 0.02f);
  for (size_t i = 0; i < in.size(); ++i) in[i] += noise[i];
  const auto first = process(**d, in);
  for (float v : first) ASSERT_TRUE(std::isfinite(v));
  (*d)->reset();
  EXPECT_EQ(process(**d, in), first);
}

TEST(MurlaneProbes, StagesAndLimitThroughTheBackEnd) {
  struct Case {
    const char* encoder;
    const char* mask;
    bool limit_on;
    float limit_db;
    double gain;  // of the input delayed by the latency
  };
  const Case cases[] = {
      {"enc_lsnr_10", "erb_dec_ones", false, 0.0f, 1.0},      // both stages, the identity set
      {"enc_lsnr_35", "erb_dec_half", false, 0.0f, 1.0},      // above 30 dB: no stage runs
      {"enc_lsnr_25", "erb_dec_half", false, 0.0f, 0.5},      // 20 to 30 dB: the mask only
      {"enc_lsnr_-15", "erb_dec_ones", false, 0.0f, 0.0},     // below -10 dB: silence
      {"enc_lsnr_-15", "erb_dec_ones", true, 6.0f, 0.5011872},  // ... with the limit's share
      {"enc_lsnr_-15", "erb_dec_ones", true, 12.0f, 0.2511886},
  };
  const auto in = murcore::testing::noise(kBlock * 30);
  for (const Case& c : cases) {
    auto d = with_probes({.encoder = c.encoder, .erb_decoder = c.mask});
    EXPECT_TRUE(d->set_attenuation_limit(c.limit_on, c.limit_db));
    EXPECT_LT(worst_delayed_error(in, process(*d, in), 1440, c.gain), 1e-5) << c.encoder << " " << c.limit_db;
  }
}

TEST(MurlaneProbes, FailingFramesPassTheBlockAndAreLoggedSparingly) {
  test::LogCapture logs("info");
  auto d = with_probes({.erb_decoder = "erb_dec_nan"});
  const auto in = murcore::testing::noise(kBlock * 100);
  EXPECT_EQ(process(*d, in), in);
  EXPECT_EQ(logs.count("Murlane error: "), 1u);
  EXPECT_EQ(logs.count("not finite"), 1u);

  // Input that is not a number passes as it came, and the runtime keeps working afterwards.
  auto healthy = with_probes({});
  std::vector<float> bad(kBlock, 0.1f);
  bad[7] = std::numeric_limits<float>::quiet_NaN();
  auto before = murcore::testing::noise(kBlock * 10), after = before;
  process(*healthy, before);
  healthy->process(bad);
  EXPECT_EQ(bad[0], 0.1f);
  EXPECT_TRUE(std::isnan(bad[7]));
  auto out = process(*healthy, after);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

// Allocations of one run of a network, after a warm-up run.
size_t allocations_per_network_run() {
  auto rt = murcore::MurlaneRuntime::create(probe_model({}), {}).value();
  nuvela::onnx::Tensor feat_spec(nuvela::onnx::DType::F32, nuvela::onnx::Shape{1, 2, 1, 96});
  feat_spec.fill_zero();
  const nuvela::onnx::Tensor* inputs[] = {&rt.erb_features(), &feat_spec};
  (void)rt.encoder().state->run(inputs);
  const size_t before = testing::allocations();
  (void)rt.encoder().state->run(inputs);
  return testing::allocations() - before;
}

TEST(MurlaneProbes, BlocksAllocateNothing) {
  if (const size_t n = allocations_per_network_run(); n != 0)
    GTEST_SKIP() << "the inference engine still allocates " << n << " times per network run";
  // Probes with every stage running, full-size networks with random weights, and the
  // compiled-in model.
  const auto trained = std::filesystem::path(NUVELA_SOURCE_DIR) / "platform/onnx/tests/data";
  const auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::vector<std::unique_ptr<MurlaneDenoiser>> denoisers;
  denoisers.push_back(with_probes({.encoder = "enc_lsnr_10", .erb_decoder = "erb_dec_half"}));
  auto sized = MurlaneDenoiser::create([&] {
    murcore::MurlaneModelParams model = probe_model({});
    model.encoder_bytes = read(trained / "enc.onnx");
    model.erb_decoder_bytes = read(trained / "erb_dec.onnx");
    model.df_decoder_bytes = read(trained / "df_dec.onnx");
    return build_murlane_runtime_from(std::move(model));
  });
  ASSERT_TRUE(sized.ok()) << sized.error().chain();
  denoisers.push_back(std::move(*sized));
  auto compiled_in = MurlaneDenoiser::create();
  ASSERT_TRUE(compiled_in.ok()) << compiled_in.error().chain();
  denoisers.push_back(std::move(*compiled_in));
  auto in = murcore::testing::noise(kBlock * 20);
  in[1000] = 1.0f;  // and one clipping warning, which is the one line allowed to allocate
  for (auto& d : denoisers) {
    d->set_attenuation_limit(true, 12.0f);
    process(*d, in);  // warm-up: first runs may size their buffers
    std::vector<float> block(kBlock);
    const size_t before = testing::allocations();
    for (size_t i = 0; i + kBlock <= in.size(); i += kBlock) {
      std::copy_n(in.begin() + long(i), kBlock, block.begin());
      d->process(block);
    }
    EXPECT_EQ(testing::allocations() - before, 0u);
  }
}

}  // namespace
}  // namespace nuvela::denoise
