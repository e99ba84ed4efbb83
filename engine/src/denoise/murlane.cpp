#include "engine/src/denoise/murlane.h"

#include <algorithm>
#include <string>

#include "platform/core/log.h"

namespace nuvela::denoise {

Result<std::unique_ptr<MurlaneFrameRuntime>> build_murlane_runtime() {
  // The network runtime is not linked into this build yet; the factory falls back.
  return Error("Murlane runtime is not available in this build");
}

Result<std::unique_ptr<MurlaneDenoiser>> MurlaneDenoiser::create(MurlaneRuntimeBuilder build) {
  auto runtime = build();
  if (!runtime) return runtime.take_error();
  const size_t hop = runtime.value()->hop_size();
  NV_INFO("nuvela_engine::denoise::murlane", "Murlane initialized", {"hop_size", hop});
  return std::unique_ptr<MurlaneDenoiser>(
      new MurlaneDenoiser(std::move(build), std::move(runtime.value())));
}

MurlaneDenoiser::MurlaneDenoiser(MurlaneRuntimeBuilder build, std::unique_ptr<MurlaneFrameRuntime> runtime)
    : build_(std::move(build)),
      runtime_(std::move(runtime)),
      input_frame_(runtime_->hop_size(), 0.0f),
      output_frame_(runtime_->hop_size(), 0.0f),
      hop_(runtime_->hop_size()) {}

void MurlaneDenoiser::process(std::span<float> block) {
  const size_t n = std::min(block.size(), hop_);
  std::copy_n(block.begin(), n, input_frame_.begin());
  auto snr = runtime_->process_frame(input_frame_, output_frame_);
  if (!snr) {
    NV_WARN("nuvela_engine::denoise::murlane", "Murlane error: " + snr.error().message());
    return;
  }
  std::copy_n(output_frame_.begin(), n, block.begin());
}

void MurlaneDenoiser::reset() {
  auto runtime = build_();
  if (runtime) runtime_ = std::move(runtime.value());
}

bool MurlaneDenoiser::set_attenuation_limit(bool limit_on, float limit_db) {
  runtime_->set_attenuation_limit(limit_on ? limit_db : kNoLimitDb);
  return true;
}

}  // namespace nuvela::denoise
