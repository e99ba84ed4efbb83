/*
 * Turns a calibration reading into the installed voiceprint. Samples flow one way: an optional
 * offline run of the processing chain, a speech detector that drops the pauses, whole segments,
 * one embedding per segment, then one normalised sum with leave-one-out statistics. The embedding
 * loop and the final installation take the state's lock separately, so cutting and combining do
 * not hold up the live worker. Each failure returns before the installation.
 */
#include "engine/src/voicelock/enrol.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "engine/src/chain.h"
#include "engine/src/voicelock/embedder.h"
#include "engine/src/voicelock/speech_detector.h"
#include "platform/core/log.h"

namespace nuvela::voicelock {

namespace {
constexpr const char* kTarget = "nuvela_engine::voicelock";
constexpr size_t kBlock = 480;
// Keeps the divisions below finite: an all-zero vector stays all zero instead of becoming NaN.
constexpr float kNormFloor = 0.000000001f;

float norm(std::span<const float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}
}  // namespace

std::vector<std::vector<float>> speech_segments(std::span<const float> samples) {
  std::vector<float> selected;
  selected.reserve(samples.size());
  SpeechDetector detector;
  // A tail shorter than a block is dropped: 1000 samples give two blocks and leave 40 unused.
  for (size_t at = 0; at + kBlock <= samples.size(); at += kBlock) {
    const std::span<const float> block = samples.subspan(at, kBlock);
    const bool take = detector.process(block);
    if (take) selected.insert(selected.end(), block.begin(), block.end());
  }
  std::vector<std::vector<float>> segments;
  // A segment may join speech from both sides of a pause. 150000 selected samples give two
  // segments, and the last 6000 are discarded.
  for (size_t at = 0; at + kSegmentSamples <= selected.size(); at += kSegmentSamples)
    segments.emplace_back(selected.begin() + ptrdiff_t(at), selected.begin() + ptrdiff_t(at + kSegmentSamples));
  return segments;
}

std::optional<Voiceprint> voiceprint_from_embeddings(const std::vector<std::vector<float>>& embeddings) {
  if (embeddings.empty()) return std::nullopt;
  // The first embedding sets the dimension: a longer one is cut to it, a shorter one adds to the
  // leading components only.
  const size_t d = embeddings.front().size();
  std::vector<float> sum(d, 0.0f);
  for (const std::vector<float>& e : embeddings)
    for (size_t k = 0; k < std::min(d, e.size()); ++k) sum[k] += e[k];

  Voiceprint vp;
  vp.version = 2;
  vp.segments = uint32_t(embeddings.size());
  vp.embedding = sum;
  const float n_sum = std::max(norm(sum), kNormFloor);
  for (float& x : vp.embedding) x /= n_sum;

  const size_t n = embeddings.size();
  // A single embedding has no others to compare with, so its statistics stay absent and
  // thresholds_from_voiceprint uses its defaults.
  if (n >= 2) {
    std::vector<float> sims;
    sims.reserve(n);
    std::vector<float> rest;
    for (const std::vector<float>& e : embeddings) {
      const size_t m = std::min(e.size(), d);
      rest.assign(m, 0.0f);
      // Subtracting from the unnormalised sum gives the total of the others without adding them
      // again. For (1, 0) and (0.6, 0.8), each one's rest is the other vector, so both
      // similarities are 0.6, the mean 0.6 and the std 0.
      for (size_t k = 0; k < m; ++k) rest[k] = sum[k] - e[k];
      const float n_rest = std::max(norm(rest), kNormFloor);
      for (float& x : rest) x /= n_rest;
      float dot = 0.0f;
      // Only `rest` is normalised here, so this is a cosine only when `e` already has unit length.
      for (size_t k = 0; k < m; ++k) dot += e[k] * rest[k];
      sims.push_back(dot);
    }
    float total = 0.0f;
    for (float s : sims) total += s;
    const float mean = total / float(n);
    float var = 0.0f;
    for (float s : sims) var += (s - mean) * (s - mean);
    vp.self_similarity_mean = mean;
    vp.self_similarity_std = std::sqrt(var / float(n));
  }
  return vp;
}

Result<Voiceprint> enroll(VoiceLockState& state, std::span<const float> cleaned) {
  const std::vector<std::vector<float>> segments = speech_segments(cleaned);
  if (segments.size() < kMinSegments) return Error(kTooLittleVoiceText);

  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(segments.size());
  {
    // The network runs only under this lock; the live worker waits meanwhile.
    std::lock_guard lock(state.inner_mutex);
    if (!state.inner.model) return Error("speaker model not loaded");
    for (const std::vector<float>& segment : segments) {
      Result<std::vector<float>> e = embed(*state.inner.model, segment);
      if (!e) return e.take_error();
      embeddings.push_back(std::move(e.value()));
    }
  }

  std::optional<Voiceprint> vp = voiceprint_from_embeddings(embeddings);
  if (!vp) return Error("empty enrollment");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  NV_INFO(kTarget, "Voice Lock enrolled", {"segments", vp->segments},
          {"self_sim", vp->self_similarity_mean.value_or(nan)},
          {"self_sim_std", vp->self_similarity_std.value_or(nan)});
  // Takes inner_mutex itself, and std::mutex is not recursive, so the embedding block must have
  // released it by now. It is passed a copy, which leaves `vp` intact for the return.
  state.set_voiceprint(*vp);
  return std::move(*vp);
}

Result<Voiceprint> enroll_from_recording(VoiceLockState& state, std::span<const float> recording,
                                         const PipelineConfig& config, uint8_t strength) {
  const std::vector<float> cleaned = chain::render_offline(config, recording, strength);
  return enroll(state, cleaned);
}

}  // namespace nuvela::voicelock
