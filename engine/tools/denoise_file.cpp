// Runs one denoiser back end over a recording, block by block as the pipeline does.
//
//   denoise_file rnnoise|murlane [--model ARCHIVE.tar.gz] [--limit DB] INPUT.f32 OUTPUT.f32
//
// INPUT and OUTPUT: mono 48 kHz little-endian f32. The output has the input's length (a trailing
// partial block is padded with zeros for processing) and is not compensated for the back end's
// latency, which is printed on standard error. --model runs the network back end on a model
// archive (as packed by tools/murlane/pack_archive.py) instead of the compiled-in one, so that a
// trained model can be measured before it is compiled in. Used by the held-out evaluation
// (tools/murlane/train/evaluate.py --command).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/denoise/murlane.h"
#include "engine/src/denoise/rnnoise.h"
#include "murcore/src/inference/model_params.h"

namespace {

using nuvela::Error;
using nuvela::Result;

constexpr size_t kBlock = 480;

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s rnnoise|murlane [--model ARCHIVE.tar.gz] [--limit DB] INPUT.f32 OUTPUT.f32\n",
               self);
  return 2;
}

std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The model read from an archive file. The runtime stops the program on a configuration without
// its sections, so an archive that lacks them is refused here with a plain error instead.
Result<murcore::MurlaneModelParams> model_from_archive(const std::vector<uint8_t>& archive) {
  auto model = murcore::MurlaneModelParams::from_archive(archive);
  if (!model) return model.take_error();
  if (model->encoder_bytes.empty() || model->erb_decoder_bytes.empty() || model->df_decoder_bytes.empty())
    return Error("the archive lacks enc.onnx, erb_dec.onnx or df_dec.onnx");
  for (const char* section : {"df", "murlane", "train"})
    if (!model->config.section(section))
      return Error(std::string("config.ini has no section [") + section + "]");
  return model;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> model_path;
  bool limit_on = false;
  float limit_db = 100.0f;
  for (size_t i = 1; i + 1 < args.size() && args[i].starts_with("--");) {
    if (args[i] == "--limit") {
      limit_on = true;
      limit_db = std::strtof(args[i + 1].c_str(), nullptr);
    } else if (args[i] == "--model") {
      model_path = args[i + 1];
    } else {
      return usage(argv[0]);
    }
    args.erase(args.begin() + std::ptrdiff_t(i), args.begin() + std::ptrdiff_t(i + 2));
  }
  if (args.size() != 3) return usage(argv[0]);
  if (model_path && args[0] != "murlane") return usage(argv[0]);

  std::unique_ptr<nuvela::denoise::Denoiser> denoiser;
  if (args[0] == "rnnoise") {
    denoiser = std::make_unique<nuvela::denoise::RnnoiseDenoiser>();
  } else if (args[0] == "murlane") {
    nuvela::denoise::MurlaneRuntimeBuilder build = nuvela::denoise::build_murlane_runtime;
    if (model_path) {
      const auto archive = read_file(*model_path);
      if (!archive) {
        std::fprintf(stderr, "cannot read model archive %s\n", model_path->c_str());
        return 1;
      }
      // Built at creation and again on reset from the same bytes, as the compiled-in model is;
      // a broken archive fails the creation below.
      build = [archive = *archive]() -> Result<std::unique_ptr<nuvela::denoise::MurlaneFrameRuntime>> {
        auto model = model_from_archive(archive);
        if (!model) return model.take_error();
        return nuvela::denoise::build_murlane_runtime_from(std::move(*model));
      };
    }
    auto made = nuvela::denoise::MurlaneDenoiser::create(std::move(build));
    if (!made) {
      std::fprintf(stderr, "network back end: %s\n", made.error().chain().c_str());
      return 1;
    }
    denoiser = std::move(*made);
  } else {
    return usage(argv[0]);
  }
  if (limit_on) denoiser->set_attenuation_limit(true, limit_db);

  const auto raw = read_file(args[1]);
  if (!raw) {
    std::fprintf(stderr, "cannot read %s\n", args[1].c_str());
    return 1;
  }
  const size_t count = raw->size() / sizeof(float);
  std::vector<float> samples((count + kBlock - 1) / kBlock * kBlock, 0.0f);
  std::copy(raw->begin(), raw->begin() + std::ptrdiff_t(count * sizeof(float)),
            reinterpret_cast<uint8_t*>(samples.data()));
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
