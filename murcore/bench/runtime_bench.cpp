// Prints the Murlane runtime's cost per 10 ms frame (one channel) on noisy speech: the committed
// speech and noise fixture, looped. Noise alone would flatter the figures: the decoders only run
// on frames whose local SNR calls for them.
//
// Figures: the whole step (analysis, networks, filters, synthesis) per frame, median and 90th
// percentile; then each network alone, replayed on the inputs the runtime gave it, over the
// frames on which it ran. Also the set-up time, and the machine's load average, since the
// timings are wall-clock figures on a shared machine.
//
// murlane_runtime_bench [frames] [--random-weights] [--plan]
// --plan lists the nodes of each network's streaming plan with their output shapes.
// Instructions per frame, whatever the load (callgrind counts inside the runtime's frame call
// only; divide by the frames, warm-up included):
//   valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect='murcore::MurlaneRuntime::process_frame*' build/murcore/murlane_runtime_bench 300
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "murcore/src/inference/ini.h"
#include "murcore/src/inference/runtime.h"
#include "platform/core/log.h"
#include "platform/core/testing/speech_mixture.h"
#include "platform/core/testing/timing_stats.h"

using namespace murcore;
namespace onnx = nuvela::onnx;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Networks of the engine's test data (random weights) with the probe networks' configuration,
// whose sizes they share.
MurlaneModelParams random_weight_networks() {
  const std::filesystem::path root(NUVELA_SOURCE_DIR);
  MurlaneModelParams params;
  const auto config = read_file(root / "murcore/tests/probe_networks/config.ini");
  params.config = parse_ini(std::string_view(reinterpret_cast<const char*>(config.data()), config.size())).value();
  const auto dir = root / "platform/onnx/tests/data";
  params.encoder_bytes = read_file(dir / "enc.onnx");
  params.erb_decoder_bytes = read_file(dir / "erb_dec.onnx");
  params.df_decoder_bytes = read_file(dir / "df_dec.onnx");
  return params;
}

using Stats = nuvela::testing::TimingStats;

Stats stats_of(std::vector<double> v) { return nuvela::testing::timing_stats(std::move(v)); }

void print_row(const char* what, const Stats& s, size_t frames) {
  std::printf("  %-26s median %7.1f us  p90 %7.1f us  mean %7.1f us  (%zu of %zu frames)\n", what, s.median, s.p90,
              s.mean, s.count, frames);
}

// What the encoder got on one frame, and which stages ran.
struct FrameRecord {
  bool networks_ran = false;
  float lsnr = 0.0f;
  std::vector<float> erb_features, spec_features;
};

bool measured_frames(MurlaneRuntime& runtime, const std::vector<float>& mix, size_t first,
                                               size_t frames, std::vector<double>& times,
                                               std::vector<FrameRecord>& records) {
  const size_t hop = runtime.hop_size();
  std::vector<float> out(hop);
  for (size_t f = 0; f < frames; ++f) {
    const std::span<const float> in(mix.data() + (first + f) * hop, hop);
    const auto start = Clock::now();
    auto lsnr = runtime.process_frame(in, out);
    const auto end = Clock::now();
    if (!lsnr) {
      std::printf("frame error: %s\n", lsnr.error().message().c_str());
      return false;
    }
    times.push_back(micros(start, end));
    FrameRecord& r = records[f];
    float sum = 0;
    for (float x : in) sum += x * x;
    r.networks_ran = sum / float(hop) >= 1e-7f;  // the runtime's silence rule
    r.lsnr = *lsnr;
    const auto& e = runtime.erb_features();
    const auto& s = runtime.spec_features();
    r.erb_features.assign(e.f32(), e.f32() + e.size());
    r.spec_features.assign(s.f32(), s.f32() + s.size());
  }
  return true;
}

void print_plan(const char* name, const onnx::RunnablePlan& plan) {
  const onnx::Graph& g = plan.graph();
  std::printf("%s plan, %zu nodes:\n", name, plan.order().size());
  for (int id : plan.order()) {
    const onnx::Node& n = g.nodes[size_t(id)];
    std::printf("  %-16s %-40s ->", n.op.c_str(), n.name.c_str());
    for (int w : n.out) std::printf(" %s", g.wires[size_t(w)].fact.to_string(&g.symbols).c_str());
    std::printf("\n");
  }
}

void bench(const char* label, MurlaneModelParams params, const std::vector<float>& mix, size_t frames, bool plan) {
  const auto set_up_start = Clock::now();
  auto runtime = MurlaneRuntime::create(std::move(params), MurlaneRuntimeParams{});
  const double set_up = micros(set_up_start, Clock::now());
  if (!runtime) {
    std::printf("%s: cannot set up the runtime: %s\n", label, runtime.error().chain().c_str());
    return;
  }
  if (plan) {
    print_plan("encoder", *runtime->encoder().plan);
    print_plan("ERB decoder", *runtime->erb_decoder().plan);
    print_plan("DF decoder", *runtime->df_decoder().plan);
  }
  const MurlaneRuntimeParams defaults;
  const size_t hop = runtime->hop_size(), warm_up = 100;
  const size_t available = mix.size() / hop;
  if (available < warm_up + frames) return;

  // Warm-up, then the measured frames.
  std::vector<double> step_times;
  std::vector<FrameRecord> records(warm_up + frames);
  if (!measured_frames(*runtime, mix, 0, warm_up, step_times, records)) return;
  step_times.clear();
  std::vector<FrameRecord> measured(frames);
  if (!measured_frames(*runtime, mix, warm_up, frames, step_times, measured)) return;

  // Replay the networks alone on what the runtime fed them, with fresh run states that go
  // through the same frames (warm-up included) so their streaming state matches.
  onnx::RunState enc(runtime->encoder().plan), erb(runtime->erb_decoder().plan), df(runtime->df_decoder().plan);
  const auto& ef = runtime->erb_features();
  const auto& sf = runtime->spec_features();
  onnx::Tensor erb_in(onnx::DType::F32, ef.shape());
  const int64_t ch = sf.dim(0), nb_df = sf.dim(2);
  onnx::Tensor spec_in(onnx::DType::F32, onnx::Shape{ch, 2, 1, nb_df});
  std::vector<double> enc_times, erb_times, df_times;
  size_t stage1 = 0, stage2 = 0, silenced = 0, passed = 0;
  for (size_t f = 0; f < warm_up + frames; ++f) {
    const FrameRecord& r = f < warm_up ? records[f] : measured[f - warm_up];
    if (!r.networks_ran) continue;
    std::copy(r.erb_features.begin(), r.erb_features.end(), erb_in.f32());
    for (int64_t c = 0; c < ch; ++c)
      for (int64_t k = 0; k < nb_df; ++k)
        for (int64_t part = 0; part < 2; ++part)
          spec_in.f32()[(c * 2 + part) * nb_df + k] = r.spec_features[size_t((c * nb_df + k) * 2 + part)];
    const bool s1 = !(r.lsnr < defaults.min_lsnr_db || r.lsnr > defaults.max_erb_lsnr_db);
    const bool s2 = s1 && !(r.lsnr > defaults.max_df_lsnr_db);
    const bool timed = f >= warm_up;
    const onnx::Tensor* enc_inputs[] = {&erb_in, &spec_in};
    auto t0 = Clock::now();
    if (!enc.run(enc_inputs)) return;
    auto t1 = Clock::now();
    if (timed) enc_times.push_back(micros(t0, t1));
    if (s1) {
      const onnx::Tensor* in[] = {&enc.output(4), &enc.output(3), &enc.output(2), &enc.output(1), &enc.output(0)};
      t0 = Clock::now();
      if (!erb.run(in)) return;
      t1 = Clock::now();
      if (timed) erb_times.push_back(micros(t0, t1)), ++stage1;
    } else if (timed) {
      ++(r.lsnr < defaults.min_lsnr_db ? silenced : passed);
    }
    if (s2) {
      const onnx::Tensor* in[] = {&enc.output(4), &enc.output(5)};
      t0 = Clock::now();
      if (!df.run(in)) return;
      t1 = Clock::now();
      if (timed) df_times.push_back(micros(t0, t1)), ++stage2;
    }
  }

  const Stats step = stats_of(step_times), e = stats_of(enc_times), r = stats_of(erb_times), d = stats_of(df_times);
  std::printf("%s, %zu frames of noisy speech (set-up %.1f ms):\n", label, frames, set_up / 1e3);
  print_row("whole step", step, frames);
  print_row("encoder", e, frames);
  print_row("ERB decoder", r, frames);
  print_row("DF decoder", d, frames);
  // Mean network cost per frame of audio: what the three networks take of a core.
  const double networks = (e.mean * double(e.count) + r.mean * double(r.count) + d.mean * double(d.count)) / double(frames);
  std::printf("  three networks, per frame of audio: %.1f us (mean); whole step %.2f %% of one core\n", networks,
              step.mean / 100.0);
  std::printf("  stages: ERB gains on %zu, deep filter on %zu, silenced %zu, passed %zu of %zu frames\n", stage1,
              stage2, silenced, passed, frames);
}

}  // namespace

int main(int argc, char** argv) {
  nuvela::log::replace_for_tests(nuvela::log::Subscriber{.filter = *nuvela::log::Filter::parse("warn"),
                                                         .color = false,
                                                         .write = [](std::string_view) {}});
  size_t frames = 2000;
  bool random_weights = false, plan = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--random-weights") == 0) random_weights = true;
    else if (std::strcmp(argv[i], "--plan") == 0) plan = true;
    else frames = size_t(std::max(1, std::atoi(argv[i])));
  }
  const auto mix = nuvela::testing::speech_mixture(NUVELA_SOURCE_DIR, (frames + 100) * 480);
  if (mix.empty()) {
    std::printf("the speech fixture is missing\n");
    return 1;
  }
  std::printf("load average at start: %.2f\n", nuvela::testing::load_average());
  bench("compiled-in networks", MurlaneModelParams::load_default(), mix, frames, plan);
  if (random_weights) bench("full-size networks, random weights", random_weight_networks(), mix, frames, plan);
  std::printf("load average at end: %.2f\n", nuvela::testing::load_average());
}
