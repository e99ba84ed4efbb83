// Prints the time per frame of the exported networks: whole-sequence runs (100 frames per run)
// and, for the streaming form, one frame per run. One thread.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/onnx/model.h"

using namespace nuvela::onnx;
using nuvela::Result;

namespace {

std::filesystem::path data_dir() { return std::filesystem::path(NUVELA_SOURCE_DIR) / "platform/onnx/tests/data"; }

struct Spec {
  const char* name;
  std::vector<std::vector<int64_t>> inputs;  // -1 marks the time axis
};

// Each name is also the file stem for read_bytes. Input shapes stand in the order of the graph's
// inputs, because typed sets facts by position.
const Spec kNetworks[] = {
    {"audio_net", {{1, 1, -1, 32}}},
    {"enc", {{1, 1, -1, 32}, {1, 2, -1, 96}}},
    {"erb_dec", {{1, -1, 512}, {1, 64, -1, 8}, {1, 64, -1, 8}, {1, 64, -1, 16}, {1, 64, -1, 32}}},
    {"df_dec", {{1, -1, 512}, {1, 64, -1, 96}}},
};

// A file that cannot be opened gives an empty vector; the loader refuses empty bytes, so the error
// comes out of typed and main prints it.
std::vector<uint8_t> read_bytes(const Spec& spec) {
  std::ifstream f(data_dir() / (std::string(spec.name) + ".onnx"), std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Takes the bytes through loading, input facts, analysis, typing and decluttering, and returns the
// first error met. The input facts have to be set before analyse, which derives other values from
// them. The shape {1, 1, -1, 32} becomes 1,1,S,32, with one shared symbol for the time axis of the
// inputs.
Result<TypedModel> typed(const Spec& spec, const std::vector<uint8_t>& bytes) {
  auto model = OnnxLoader().with_ignore_output_shapes(true).model_for_bytes(bytes);
  if (!model) return model.take_error();
  Symbol s = model->symbol("S");
  for (size_t i = 0; i < spec.inputs.size(); ++i) {
    DimVec d;
    for (int64_t v : spec.inputs[i]) d.push_back(v < 0 ? Dim::symbol(s) : Dim::of(v));
    if (auto st = model->set_input_fact(i, Fact(DType::F32, d)); !st) return st.take_error();
  }
  if (auto st = model->analyse(true); !st) return st.take_error();
  auto t = std::move(model.value()).into_typed();
  if (!t) return t;
  return std::move(t.value()).into_decluttered();
}

std::vector<Tensor> random_inputs(const Spec& spec, int64_t frames) {
  // The fixed seed repeats the same numbers on each start, so timings can be compared on equal
  // data.
  std::mt19937 rng(1);
  std::normal_distribution<float> nd;
  std::vector<Tensor> v;
  for (const auto& shape : spec.inputs) {
    Shape s;
    for (int64_t d : shape) s.push_back(d < 0 ? frames : d);
    Tensor t(DType::F32, s);
    for (size_t i = 0; i < t.size(); ++i) t.f32()[i] = nd(rng);
    v.push_back(std::move(t));
  }
  return v;
}

double micros_per_frame(RunState& state, const std::vector<Tensor>& inputs, int64_t frames_per_run, int runs) {
  std::vector<const Tensor*> p;
  for (const auto& t : inputs) p.push_back(&t);
  if (!state.run(p).ok()) return -1;  // warm-up: first-run sizing
  double best = 1e30;
  // The smallest of five repeats is kept, as other load on the machine tends to add time. A repeat
  // of 5 runs over 100 frames that takes 5000 us counts as 5000 / 500 = 10 us per frame.
  for (int rep = 0; rep < 5; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < runs; ++r)
      if (!state.run(p).ok()) return -1;
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, us / double(runs * frames_per_run));
  }
  return best;
}

}  // namespace

int main() {
  std::printf("%-10s %22s %22s\n", "network", "whole sequence us/frame", "streamed us/frame");
  double stream_total = 0, setup_ms = 0;
  for (const Spec& spec : kNetworks) {
    std::vector<uint8_t> bytes = read_bytes(spec);
    auto whole = typed(spec, bytes);
    if (!whole) {
      std::printf("%s: %s\n", spec.name, whole.error().chain().c_str());
      return 1;
    }
    auto opt = std::move(whole.value()).into_optimized();
    auto plan = RunnablePlan::create(std::move(opt.value()));
    RunState state(plan.value());
    double w = micros_per_frame(state, random_inputs(spec, 100), 100, 5);

    // Stays -1 when pulsing fails; the row is still printed, after the reason.
    double st = -1;
    // The first model was moved into its plan, so the streaming form is built again from the
    // bytes. This clock covers that path and is read before the timed runs start.
    auto setup_start = std::chrono::steady_clock::now();
    auto t2 = typed(spec, bytes);
    Symbol s{0};
    auto pulsed = std::move(t2.value()).into_pulsed(s, 1);
    if (pulsed) {
      auto back = std::move(pulsed.value()).into_typed();
      auto o = std::move(back.value()).into_optimized();
      auto p2 = RunnablePlan::create(std::move(o.value()));
      RunState s2(p2.value());
      setup_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - setup_start).count();
      st = micros_per_frame(s2, random_inputs(spec, 1), 1, 2000);
      // audio_net is left out so that the sum matches the three networks named in the closing
      // line.
      if (std::string(spec.name) != "audio_net") stream_total += st;
    } else {
      std::printf("  (%s: %s)\n", spec.name, pulsed.error().chain().c_str());
    }
    std::printf("%-10s %22.1f %22.1f\n", spec.name, w, st);
  }
  std::printf("enc + erb_dec + df_dec, one streamed frame: %.1f us (target under 1000 us)\n", stream_total);
  std::printf("set-up of the four streaming plans from bytes (load, analyse, pulse, optimise, plan): %.1f ms\n", setup_ms);
  return 0;
}
