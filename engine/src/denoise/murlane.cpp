#include "engine/src/denoise/murlane.h"

#include <algorithm>
#include <exception>
#include <string>

#include "murcore/src/inference/runtime.h"
#include "platform/core/log.h"

namespace nuvela::denoise {

namespace {

// The settings this back end always runs the network with: one channel, no limit until the
// chain sets one, the mean mask reduction, post-filter off.
constexpr murcore::MurlaneRuntimeParams kRuntimeParams{
    .channels = 1,
    .post_filter_beta = 0.02f,
    .attenuation_limit_db = 100.0f,
    .min_lsnr_db = -10.0f,
    .max_erb_lsnr_db = 30.0f,
    .max_df_lsnr_db = 20.0f,
    .mask_reduction = uint8_t(murcore::MaskReduction::Mean),
    .post_filter_enabled = 0,
};

class LinkedRuntime final : public MurlaneFrameRuntime {
 public:
  explicit LinkedRuntime(murcore::MurlaneRuntime runtime) : runtime_(std::move(runtime)) {}
  size_t hop_size() const override { return runtime_.hop_size(); }
  Result<float> process_frame(std::span<const float> noisy, std::span<float> enhanced) override {
    return runtime_.process_frame(noisy, enhanced);
  }
  void set_attenuation_limit(float limit_db) override { runtime_.set_attenuation_limit(limit_db); }

 private:
  murcore::MurlaneRuntime runtime_;
};

}  // namespace

Result<std::unique_ptr<MurlaneFrameRuntime>> build_murlane_runtime_from(murcore::MurlaneModelParams model) {
  // The engine caps what a network may ask for; should memory run out all the same, a network
  // that cannot be set up is an error like any other and the factory falls back.
  try {
    auto runtime = murcore::MurlaneRuntime::create(std::move(model), kRuntimeParams);
    if (!runtime) return runtime.take_error();
    return std::unique_ptr<MurlaneFrameRuntime>(std::make_unique<LinkedRuntime>(std::move(*runtime)));
  } catch (const std::exception& e) {
    return Error(std::string("the network could not be set up: ") + e.what());
  }
}

Result<std::unique_ptr<MurlaneFrameRuntime>> build_murlane_runtime() {
  return build_murlane_runtime_from(murcore::MurlaneModelParams::load_default());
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
    // A failing network fails every block; one line per 5 s is enough and keeps the pipeline
    // thread from formatting a warning every 10 ms.
    // The line is queued for the log's writer: this runs on the pipeline thread.
    if (const auto held_back = error_log_.pass()) {
      if (*held_back)
        NV_RT_LOG(Warn, "nuvela_engine::denoise::murlane", "Murlane error: ",
                  .message(snr.error().message()).field("suppressed", *held_back));
      else
        NV_RT_LOG(Warn, "nuvela_engine::denoise::murlane", "Murlane error: ", .message(snr.error().message()));
    }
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
