#include <gtest/gtest.h>

#include <vector>

#include "engine/src/calibration/vad.h"

namespace nuvela::calibration {
namespace {

// One 960-sample frame per entry, every sample of it at that value (so the frame's RMS is the
// value exactly for small integers).
std::vector<float> frames(const std::vector<float>& values) {
  std::vector<float> out;
  for (float v : values) out.insert(out.end(), kVadFrame, v);
  return out;
}

std::vector<VadSegment> in_frames(std::vector<VadSegment> s) {
  for (auto& seg : s) {
    seg.start /= kVadFrame;
    seg.end /= kVadFrame;
  }
  return s;
}

TEST(Vad, ShortRecordings) {
  EXPECT_TRUE(vad({}).empty());
  EXPECT_EQ(vad(std::vector<float>(500, 0.5f)), (std::vector<VadSegment>{{0, 500, false}}));
  EXPECT_EQ(vad(std::vector<float>(1000, 0.5f)), (std::vector<VadSegment>{{0, 960, false}}));
  EXPECT_EQ(vad(std::vector<float>(960, 0.9f)), (std::vector<VadSegment>{{0, 960, false}}));
  EXPECT_EQ(vad(std::vector<float>(48000 * 3 + 100, 0.0f)), (std::vector<VadSegment>{{0, 48000 * 3, false}}));
}

TEST(Vad, ReferenceIsTheTenthPercentileFrame) {
  // Levels 1..20: reference floor(20 x 0.1) = 2 in sorted order, level 3, threshold 9 (exact).
  std::vector<float> up;
  for (int i = 1; i <= 20; ++i) up.push_back(float(i));
  EXPECT_EQ(in_frames(vad(frames(up))), (std::vector<VadSegment>{{0, 9, false}, {9, 20, true}}));
  std::vector<float> down(up.rbegin(), up.rend());
  EXPECT_EQ(in_frames(vad(frames(down))), (std::vector<VadSegment>{{0, 11, true}, {11, 20, false}}));
}

TEST(Vad, SegmentsLastAtLeastFiveFrames) {
  const float S = 0.5f, Q = 0.01f;
  // Speech x10 (two quiet frames inside its first five), quiet x1, speech x10.
  std::vector<float> a{S, Q, Q, S, S, S, S, S, S, S, Q, S, S, S, S, S, S, S, S, S, S};
  const auto seg = vad(frames(a));
  EXPECT_EQ(seg, (std::vector<VadSegment>{{0, 9600, true}, {9600, 14400, false}, {14400, 20160, true}}));

  // A flag that changes every frame: segments of exactly five frames, the first taking frame 0's.
  std::vector<float> alternating;
  for (int i = 0; i < 22; ++i) alternating.push_back(i % 2 ? Q : S);
  EXPECT_EQ(in_frames(vad(frames(alternating))),
            (std::vector<VadSegment>{{0, 5, true}, {5, 10, false}, {10, 15, true}, {15, 20, false}, {20, 22, true}}));

  // Quiet first frame, then speech: frame 0 decides the first five frames, and a differing frame
  // opens a segment of five frames before the kind can change again.
  std::vector<float> late{Q, S, S, S, S, S, S, S, Q, Q, Q, Q, Q, Q};
  EXPECT_EQ(in_frames(vad(frames(late))), (std::vector<VadSegment>{{0, 5, false}, {5, 10, true}, {10, 14, false}}));
}

}  // namespace
}  // namespace nuvela::calibration
