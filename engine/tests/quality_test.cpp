#include "engine/src/quality.h"

#include <gtest/gtest.h>

#include <cmath>

namespace nuvela {
namespace {

QualityBlock block(float in_rms, float out_rms, uint8_t speech, float floor_db = -60.0f) {
  QualityBlock q;
  q.has_noise_floor = true;
  q.noise_floor_db = floor_db;
  q.process_us = 500;
  q.input_rms = in_rms;
  q.output_rms = out_rms;
  q.speech = speech;
  return q;
}

void feed(QualityTap& tap, int n, const QualityBlock& q) {
  for (int i = 0; i < n; ++i) tap.record_block(q);
}

bool all_absent(const SessionQuality& s) {
  return !s.noise_p50_db && !s.noise_p95_db && !s.snr_in_db && !s.snr_out_db && !s.speech_ratio &&
         !s.clip_ratio && !s.cpu_pct;
}

TEST(QualityStats, NeedsAHundredBlocksAndAFreshSessionStartsEmpty) {
  auto stats = QualityStats::create();
  QualityTap tap(stats, 0);
  feed(tap, 99, block(0.1f, 0.1f, 1));
  EXPECT_TRUE(all_absent(stats->summary()));
  feed(tap, 1, block(0.1f, 0.1f, 1));
  auto s = stats->summary();
  EXPECT_EQ(s.noise_p50_db, -60.0f);
  EXPECT_EQ(s.speech_ratio, 1.0f);
  EXPECT_EQ(s.clip_ratio, 0.0f);
  EXPECT_FLOAT_EQ(*s.cpu_pct, 5.0f);  // 500 us of every 10 ms
  EXPECT_EQ(s.mic_transport, "");
  EXPECT_EQ(s.mic_rate, 0u);

  // A new session requested: nothing until its first block, which clears the old data.
  stats->reset_pending = true;
  EXPECT_TRUE(all_absent(stats->summary()));
  tap.record_block(block(0.1f, 0.1f, 1));
  EXPECT_FALSE(stats->reset_pending);
  EXPECT_EQ(stats->blocks, 1u);
  EXPECT_TRUE(all_absent(stats->summary()));
}

TEST(QualityStats, ProcessingOffLeavesSpeechAndSnrAbsent) {
  auto stats = QualityStats::create();
  QualityTap tap(stats, 1);
  QualityBlock q = block(0.5f, 0.5f, kSpeechNotRated);
  q.clipped = true;
  feed(tap, 150, q);
  feed(tap, 50, block(0.5f, 0.5f, kSpeechNotRated));
  auto s = stats->summary();
  EXPECT_FALSE(s.speech_ratio);
  EXPECT_FALSE(s.snr_in_db);
  EXPECT_FALSE(s.snr_out_db);
  EXPECT_EQ(s.noise_p50_db, -60.0f);
  EXPECT_FLOAT_EQ(*s.clip_ratio, 0.75f);
  EXPECT_TRUE(s.cpu_pct);
  EXPECT_EQ(stats->rated_blocks, 0u);
}

TEST(QualityStats, NoiseFloorBinsAndPercentiles) {
  struct Case {
    float floor_db;
    size_t bin;
  };
  const Case cases[] = {{-60.4f, 40}, {-59.5f, 41}, {-130.0f, 0}, {3.0f, 100}, {-100.0f, 0}};
  for (const auto& c : cases) {
    auto stats = QualityStats::create();
    QualityTap tap(stats, 0);
    tap.record_block(block(0, 0, 0, c.floor_db));
    EXPECT_EQ(stats->noise_histogram[c.bin], 1u) << c.floor_db;
  }
  // Non-finite or missing floors are not counted.
  auto stats = QualityStats::create();
  QualityTap tap(stats, 0);
  tap.record_block(block(0, 0, 0, NAN));
  QualityBlock none = block(0, 0, 0);
  none.has_noise_floor = false;
  tap.record_block(none);
  uint64_t counted = 0;
  for (auto& b : stats->noise_histogram) counted += b;
  EXPECT_EQ(counted, 0u);

  // Exactly 100 entries, floors -99 .. 0 dB: the median is the 50th smallest, p95 the 95th.
  stats = QualityStats::create();
  QualityTap tap100(stats, 0);
  for (int i = 0; i < 100; ++i) tap100.record_block(block(0, 0, 0, float(-99 + i)));
  auto s = stats->summary();
  EXPECT_EQ(s.noise_p50_db, -50.0f);
  EXPECT_EQ(s.noise_p95_db, -5.0f);
}

TEST(QualityStats, SignalToNoiseRatios) {
  struct Case {
    float noise_in, noise_out, speech_in, speech_out;
    float snr_in, snr_out;
  };
  const Case cases[] = {
      {0.1f, 0.1f, 0.1f, 0.1f, -20.0f, -20.0f},    // speech no louder than the noise
      {0.0f, 0.001f, 0.1f, 0.1f, 70.0f, 40.0f},    // silent noise bed: N floors at 1e-9
      {0.01f, 0.001f, 0.1f, 0.1f, 19.956f, 39.9996f},
  };
  for (const auto& c : cases) {
    auto stats = QualityStats::create();
    QualityTap tap(stats, 0);
    feed(tap, 150, block(c.noise_in, c.noise_out, 0));
    feed(tap, 150, block(c.speech_in, c.speech_out, 1));
    auto s = stats->summary();
    ASSERT_TRUE(s.snr_in_db && s.snr_out_db);
    EXPECT_NEAR(*s.snr_in_db, c.snr_in, 1e-3) << c.noise_in;
    EXPECT_NEAR(*s.snr_out_db, c.snr_out, 1e-3) << c.noise_in;
    EXPECT_NEAR(*s.speech_ratio, 0.5f, 1e-6);
  }
}

TEST(QualityStats, QuietBlocksNextToSpeechCountAsNeither) {
  auto stats = QualityStats::create();
  QualityTap tap(stats, 0);
  feed(tap, 10, block(0.01f, 0.01f, 0));
  tap.record_block(block(0.2f, 0.2f, 1));
  feed(tap, 10, block(0.01f, 0.01f, 0));
  // 21 blocks: middles 2..18 are judged; the speech block is speech, the two on either side of
  // it neither, the rest noise.
  EXPECT_EQ(stats->speech_blocks, 1u);
  EXPECT_EQ(stats->noise_blocks, 12u);
}

TEST(QualityStats, OutputIsPairedWithTheInputOfDelayBlocksEarlier) {
  auto stats = QualityStats::create();
  QualityTap tap(stats, 3);
  for (int i = 0; i < 20; ++i) tap.record_block(block(std::sqrt(float(i)), std::sqrt(float(i)), 1));
  // Three blocks fill the delay line and four the window: the middles judged are blocks 5..17,
  // carrying the inputs of blocks 2..14.
  EXPECT_EQ(stats->speech_blocks, 13u);
  EXPECT_NEAR(stats->speech_in_power.load(), 104.0, 1e-3);   // 2 + ... + 14
  EXPECT_NEAR(stats->speech_out_power.load(), 143.0, 1e-3);  // 5 + ... + 17
  // Processing switched off restarts the pairing.
  tap.record_block(block(1, 1, kSpeechNotRated));
  feed(tap, 7, block(1, 1, 1));
  EXPECT_EQ(stats->speech_blocks, 13u);
  tap.record_block(block(1, 1, 1));
  EXPECT_EQ(stats->speech_blocks, 14u);
}

TEST(QualityStats, DelayFollowsTheDenoiserLatency) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 0}, {480, 1}, {1440, 3}, {167, 0}, {168, 1}, {100000, 8}};
  for (auto [latency, delay] : cases) EXPECT_EQ(QualityTap::delay_for_latency(latency), delay) << latency;
}

}  // namespace
}  // namespace nuvela
