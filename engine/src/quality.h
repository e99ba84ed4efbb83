#pragma once
// Session quality statistics of the send pipeline: noise-floor histogram, signal-to-noise ratios
// before and after processing, speech and clipping shares, processing load. The pipeline thread
// records one block at a time through its QualityTap; the summary is read after the session.
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nuvela {

// A double shared between threads as its bit pattern; one writer, so load-add-store is enough.
class AtomicF64 {
 public:
  double load() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }
  void store(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }
  void add(double v) { store(load() + v); }

 private:
  std::atomic<uint64_t> bits_{0};
};

// What the pipeline thread hands over for one block.
struct QualityBlock {
  bool has_noise_floor = false;
  float noise_floor_db = 0;  // read only when has_noise_floor
  uint64_t process_us = 0;
  float input_rms = 0;
  float output_rms = 0;
  bool clipped = false;
  uint8_t speech = 0;  // the AGC's gate: 0 shut, 1 open; 2 while processing is off
};

inline constexpr uint8_t kSpeechNotRated = 2;

// The summary of a session; every statistic is absent until enough blocks back it.
struct SessionQuality {
  std::optional<float> noise_p50_db;
  std::optional<float> noise_p95_db;
  std::optional<float> snr_in_db;
  std::optional<float> snr_out_db;
  std::optional<float> speech_ratio;
  std::optional<float> clip_ratio;
  std::optional<float> cpu_pct;
  std::string mic_transport;
  uint32_t mic_rate = 0;
};

class QualityTap;

// One per engine. The send pipeline's thread is the only writer; readers take fields one by one.
class QualityStats {
 public:
  static constexpr size_t kHistogramBins = 101;  // bin b counts floors of b - 100 dB

  static std::shared_ptr<QualityStats> create() { return std::make_shared<QualityStats>(); }

  // The statistics of a session of the engine, mic_transport empty and mic_rate 0.
  SessionQuality summary() const;

  std::atomic<uint64_t> blocks{0};
  std::atomic<uint64_t> clip_blocks{0};
  std::atomic<uint64_t> process_us_total{0};
  std::atomic<uint64_t> rated_blocks{0};
  std::atomic<uint64_t> speech_flag_blocks{0};
  std::atomic<uint64_t> speech_blocks{0};
  std::atomic<uint64_t> noise_blocks{0};
  AtomicF64 speech_in_power;
  AtomicF64 noise_in_power;
  AtomicF64 speech_out_power;
  AtomicF64 noise_out_power;
  std::array<std::atomic<uint32_t>, kHistogramBins> noise_histogram{};
  // Raised when a session starts; the next recorded block clears everything first.
  std::atomic<bool> reset_pending{false};

 private:
  friend class QualityTap;
  void clear();
};

// The send pipeline thread's private companion of QualityStats: pairs each block's output with
// the input that produced it across the denoiser's latency, and keeps the edges of speech out of
// the noise sums with a five-block window.
class QualityTap {
 public:
  static constexpr uint64_t kMaxDelay = 8;
  static constexpr uint64_t kWindow = 5;

  // delay_blocks is cut to kMaxDelay.
  QualityTap(std::shared_ptr<QualityStats> stats, uint64_t delay_blocks);
  // Blocks of delay for a denoiser latency: its latency plus the limiter's 72-sample look-ahead,
  // rounded to the nearest block, at most 8.
  static uint64_t delay_for_latency(uint64_t denoiser_latency_samples);

  // Once per block, after the block's metrics are stored. No lock, no allocation.
  void record_block(const QualityBlock& q);

  uint64_t delay() const { return delay_; }
  const QualityStats& stats() const { return *stats_; }

 private:
  struct Entry {
    float input_power = 0;
    float output_power = 0;
    uint8_t speech = 0;
  };
  void restart_pairing();

  std::shared_ptr<QualityStats> stats_;
  std::array<float, kMaxDelay> delay_line_{};
  uint64_t delay_ = 0;
  uint64_t delay_pos_ = 0;
  uint64_t delay_fill_ = 0;
  std::array<Entry, kWindow> window_{};
  uint64_t window_pos_ = 0;
  uint64_t window_fill_ = 0;
};

}  // namespace nuvela
