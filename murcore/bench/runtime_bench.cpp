// Prints the Murlane runtime's cost per 10 ms frame (one channel, speech-like noise input):
// with the compiled-in networks, and with full-size networks of random weights (the inference
// engine's test networks). Also prints the set-up time of a runtime.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "murcore/src/inference/ini.h"
#include "murcore/src/inference/runtime.h"
#include "platform/core/log.h"

using namespace murcore;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The given networks with the probe networks' configuration, whose sizes they share (the
// compiled-in model may have others).
MurlaneModelParams with_networks(const std::filesystem::path& dir) {
  MurlaneModelParams params;
  const auto config = read_file(std::filesystem::path(NUVELA_SOURCE_DIR) / "murcore/tests/probe_networks/config.ini");
  params.config = parse_ini(std::string_view(reinterpret_cast<const char*>(config.data()), config.size())).value();
  params.encoder_bytes = read_file(dir / "enc.onnx");
  params.erb_decoder_bytes = read_file(dir / "erb_dec.onnx");
  params.df_decoder_bytes = read_file(dir / "df_dec.onnx");
  return params;
}

void bench(const char* label, MurlaneModelParams (*make_params)()) {
  const auto set_up_start = Clock::now();
  auto runtime = MurlaneRuntime::create(make_params(), MurlaneRuntimeParams{});
  const double set_up = seconds_since(set_up_start);
  if (!runtime) {
    std::printf("%s: cannot set up the runtime: %s\n", label, runtime.error().chain().c_str());
    return;
  }
  const size_t hop = runtime->hop_size();
  std::vector<float> in(hop), out(hop);
  uint32_t seed = 12345;
  const int frames = 1000;
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    for (int f = 0; f < frames; ++f) {
      for (size_t i = 0; i < hop; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = float(seed >> 8) / 16777216.0f - 0.5f;
        in[i] = 0.2f * std::sin(0.03f * float(f * int(hop) + int(i))) + 0.05f * noise;
      }
      if (auto lsnr = runtime->process_frame(in, out); !lsnr) {
        std::printf("%s: frame error: %s\n", label, lsnr.error().message().c_str());
        return;
      }
    }
    best = std::min(best, seconds_since(start) / frames);
  }
  std::printf("%s: %.1f us/frame, %.2f%% of real time (best of 5 x %d frames); set-up %.1f ms\n", label, best * 1e6,
              best / 0.010 * 100, frames, set_up * 1e3);
}

}  // namespace

int main() {
  nuvela::log::replace_for_tests(nuvela::log::Subscriber{.filter = *nuvela::log::Filter::parse("warn"),
                                                         .color = false,
                                                         .write = [](std::string_view) {}});
  bench("compiled-in networks", [] { return MurlaneModelParams::load_default(); });
  bench("full-size networks, random weights", [] {
    return with_networks(std::filesystem::path(NUVELA_SOURCE_DIR) / "platform/onnx/tests/data");
  });
}
