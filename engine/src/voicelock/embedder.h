#pragma once
// The speaker-embedding network: a model file in the ONNX format, run on our engine with input
// f32 [1, frames, 80] (the filter-bank features) and its first output taken as the embedding.
// A runnable plan is built once per frame count and kept; the loaded graph stays unoptimised so
// that a plan can be specialised for any count.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "platform/core/error.h"
#include "platform/onnx/model.h"

namespace nuvela::voicelock {

// The smallest frame count an embedding is made from (12720 samples at 48 kHz).
inline constexpr uint64_t kMinEmbeddingFrames = 25;

class SpeakerModel {
 public:
  // Maps the file and builds the graph; "Cannot load speaker model at <path>" with the engine's
  // error as cause when the file is missing, unreadable or not a network the engine can read.
  static Result<SpeakerModel> load(const std::filesystem::path& path);

  // Unit-length embedding of `frames` x 80 features (all zeros stays all zeros). Exclusive: it
  // may build and keep a plan for a new frame count. An error leaves the model usable.
  Result<std::vector<float>> embed_features(uint64_t frames, std::span<const float> data);

  size_t plan_count() const { return plans_.size(); }
  bool has_plan(uint64_t frames) const { return plans_.count(frames) != 0; }

 private:
  struct Plan {
    std::shared_ptr<const onnx::RunnablePlan> plan;
    std::unique_ptr<onnx::RunState> state;
  };
  Result<Plan> build_plan(uint64_t frames) const;

  onnx::InferenceModel network_;
  std::map<uint64_t, Plan> plans_;
};

// Features of 48 kHz mono speech (full scale +-1), then the model's embedding of them.
Result<std::vector<float>> embed(SpeakerModel& model, std::span<const float> samples_48k);

}  // namespace nuvela::voicelock
