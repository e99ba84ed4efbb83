/*
 * Loads a speaker network and turns speech into a normalised embedding vector. Audio is decimated
 * and converted to filter-bank features, which then run through a plan fixed to their frame count.
 * The loaded graph serves as the template: the first request for a frame count specialises a copy
 * of it, and later requests reuse the stored plan and its run state. Failures come back as error
 * results at each stage.
 */
#include "engine/src/voicelock/embedder.h"

#include <cmath>

#include "engine/src/voicelock/fbank.h"
#include "engine/src/voicelock/mapped_file.h"
#include "platform/core/log.h"

namespace nuvela::voicelock {

namespace {
constexpr const char* kTarget = "nuvela_engine::voicelock::embedder";
}  // namespace

Result<SpeakerModel> SpeakerModel::load(const std::filesystem::path& path) {
  auto fail = [&](Error cause) {
    return Error("Cannot load speaker model at " + path.string(), std::move(cause));
  };
  auto file = MappedFile::open(path);
  if (!file) return fail(file.take_error());
  // Output facts are left to inference: only the input is declared, per plan.
  auto network = onnx::OnnxLoader{}.with_ignore_output_shapes(true).model_for_bytes(file->bytes());
  if (!network) return fail(network.take_error());
  NV_INFO(kTarget, "Voice Lock speaker model loaded", {"model", path.string()});
  SpeakerModel model;
  model.network_ = std::move(*network);
  return model;
}

Result<SpeakerModel::Plan> SpeakerModel::build_plan(uint64_t frames) const {
  // Works on a copy because the steps below fix the input shape and consume the graph, while
  // network_ must stay usable for other frame counts.
  onnx::InferenceModel copy = network_;
  const onnx::DimVec shape{onnx::Dim::of(1), onnx::Dim::of(int64_t(frames)), onnx::Dim::of(int64_t(fbank::kBands))};
  if (auto st = copy.set_input_fact(0, onnx::Fact(onnx::DType::F32, shape)); !st) return st.take_error();
  if (copy.output_count() == 0) return Error("the speaker model has no output");
  // Has to follow the input fact: output shapes are inferred from it.
  if (auto st = copy.analyse(true); !st) return st.take_error();
  auto typed = std::move(copy).into_typed();
  if (!typed) return typed.take_error();
  auto decluttered = std::move(*typed).into_decluttered();
  if (!decluttered) return decluttered.take_error();
  auto optimized = std::move(*decluttered).into_optimized();
  if (!optimized) return optimized.take_error();
  auto plan = onnx::RunnablePlan::create(std::move(*optimized));
  if (!plan) return plan.take_error();
  Plan p;
  p.plan = std::move(*plan);
  // The state is built from the plan stored beside it; members are destroyed in reverse order, so
  // the state goes first.
  p.state = std::make_unique<onnx::RunState>(p.plan);
  return p;
}

Result<std::vector<float>> SpeakerModel::embed_features(uint64_t frames, std::span<const float> data) {
  if (frames < kMinEmbeddingFrames) return Error("not enough frames for an embedding");
  // With 80 bands, 25 frames need exactly 2000 values.
  if (data.size() != frames * fbank::kBands) return Error("feature shape mismatch");

  auto it = plans_.find(frames);
  if (it == plans_.end()) {
    auto plan = build_plan(frames);
    if (!plan) return plan.take_error();
    // Stored only after a successful build, so a failed frame count leaves no entry and is tried
    // again next time.
    it = plans_.emplace(frames, std::move(*plan)).first;
  }

  const onnx::Tensor input = onnx::Tensor::from_f32(
      onnx::Shape{1, int64_t(frames), int64_t(fbank::kBands)}, data);
  const onnx::Tensor* inputs[] = {&input};
  onnx::RunState& state = *it->second.state;
  if (auto st = state.run(inputs); !st) return st.take_error();
  if (state.output_count() == 0) return Error("the speaker model gave no output");
  auto view = state.output(0).view_f32();
  if (!view) return view.take_error();

  // Copied out, since the state is kept and runs again for the next input of this length.
  std::vector<float> embedding(view->span().begin(), view->span().end());
  float sum = 0.0f;
  for (float v : embedding) sum += v * v;
  // The floor avoids dividing zero by zero for an all-zero output. Otherwise {3, 4} has norm 5 and
  // becomes {0.6, 0.8}.
  const float norm = std::max(std::sqrt(sum), 1e-9f);
  for (float& v : embedding) v /= norm;
  return embedding;
}

Result<std::vector<float>> embed(SpeakerModel& model, std::span<const float> samples_48k) {
  fbank::FbankFeatures features;
  {
    // The inner scope frees the decimated audio before the network runs.
    const std::vector<float> decimated = fbank::decimate_to_16k(samples_48k);
    features = fbank::log_mel_fbank(decimated);
  }
  return model.embed_features(features.frames, features.data);
}

}  // namespace nuvela::voicelock
