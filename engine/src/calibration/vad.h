#pragma once
// Voice activity detection for the calibration recording: an energy detector whose reference is
// the level of the quietest tenth of the 20 ms frames, with a minimum segment length that keeps
// segments from flickering. Its segments are the only notion of speech the analyses use.
#include <cstdint>
#include <span>
#include <vector>

namespace nuvela::calibration {

struct VadSegment {
  uint64_t start = 0;  // first sample
  uint64_t end = 0;    // one past the last sample
  bool is_speech = false;
  bool operator==(const VadSegment&) const = default;
};

inline constexpr uint64_t kVadFrame = 960;  // 20 ms at 48 kHz

// Splits mono 48 kHz samples into contiguous segments alternating between speech and not. From
// one whole frame on, boundaries lie on frame edges and the samples after the last whole frame
// belong to no segment; every segment but the last spans at least five frames.
std::vector<VadSegment> vad(std::span<const float> samples);

}  // namespace nuvela::calibration
