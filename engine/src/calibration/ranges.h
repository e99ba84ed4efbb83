#pragma once
// Sample sets of the analyses: the ranges of the speech or the non-speech segments, clamped to
// the recording, visited in list order so that sums run in the order of their concatenation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "engine/src/calibration/vad.h"

namespace nuvela::calibration {

inline constexpr float kSilenceDb = -96.0f;

// Calls fn(begin, end) for each non-empty [start, min(end, count)) of the segments whose flag is
// `speech`.
template <typename Fn>
void for_each_range(std::span<const VadSegment> segments, uint64_t count, bool speech, Fn&& fn) {
  for (const VadSegment& s : segments) {
    if (s.is_speech != speech) continue;
    const uint64_t end = std::min(s.end, count);
    if (s.start < end) fn(s.start, end);
  }
}

// Sum of squares and number of samples of one kind of segment.
struct SquareSum {
  float sum = 0.0f;
  uint64_t n = 0;
};

inline SquareSum square_sum(std::span<const float> samples, std::span<const VadSegment> segments, bool speech) {
  SquareSum acc;
  for_each_range(segments, samples.size(), speech, [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) acc.sum += samples[i] * samples[i];
    acc.n += end - begin;
  });
  return acc;
}

// Level of a mean square: -96 dB when it is exactly 0.
inline float mean_square_db(float mean_square) {
  return mean_square == 0.0f ? kSilenceDb : 20.0f * std::log10(std::sqrt(mean_square));
}

}  // namespace nuvela::calibration
