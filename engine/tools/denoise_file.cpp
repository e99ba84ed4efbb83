// Runs one denoiser back end over a recording, block by block as the pipeline does.
//
//   denoise_file rnnoise|murlane [--limit DB] INPUT.f32 OUTPUT.f32
//
// INPUT and OUTPUT: mono 48 kHz little-endian f32. The output has the input's length (a trailing
// partial block is padded with zeros for processing) and is not compensated for the back end's
// latency, which is printed on standard error. Used by the held-out evaluation
// (tools/murlane/train/evaluate.py --command).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/src/denoise/murlane.h"
#include "engine/src/denoise/rnnoise.h"

namespace {

constexpr size_t kBlock = 480;

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s rnnoise|murlane [--limit DB] INPUT.f32 OUTPUT.f32\n", self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool limit_on = false;
  float limit_db = 100.0f;
  if (args.size() == 5 && args[1] == "--limit") {
    limit_on = true;
    limit_db = std::strtof(args[2].c_str(), nullptr);
    args.erase(args.begin() + 1, args.begin() + 3);
  }
  if (args.size() != 3) return usage(argv[0]);

  std::unique_ptr<nuvela::denoise::Denoiser> denoiser;
  if (args[0] == "rnnoise") {
    denoiser = std::make_unique<nuvela::denoise::RnnoiseDenoiser>();
  } else if (args[0] == "murlane") {
    auto made = nuvela::denoise::MurlaneDenoiser::create();
    if (!made) {
      std::fprintf(stderr, "network back end: %s\n", made.error().message().c_str());
      return 1;
    }
    denoiser = std::move(*made);
  } else {
    return usage(argv[0]);
  }
  if (limit_on) denoiser->set_attenuation_limit(true, limit_db);

  std::ifstream in(args[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", args[1].c_str());
    return 1;
  }
  const std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t count = raw.size() / sizeof(float);
  std::vector<float> samples((count + kBlock - 1) / kBlock * kBlock, 0.0f);
  std::copy(raw.begin(), raw.begin() + std::ptrdiff_t(count * sizeof(float)),
            reinterpret_cast<char*>(samples.data()));
  for (size_t start = 0; start < samples.size(); start += kBlock) {
    denoiser->process(std::span(samples).subspan(start, kBlock));
  }
  std::ofstream out(args[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(count * sizeof(float)));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", args[2].c_str());
    return 1;
  }
  std::fprintf(stderr, "latency %llu samples\n", static_cast<unsigned long long>(denoiser->latency_samples()));
  return 0;
}
