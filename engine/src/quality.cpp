/*
 * Gathers per-block measurements into running counts and power sums, and turns them into session
 * figures on request. The pipeline thread feeds record_block, which first pairs each output with
 * its delayed input and then classes the middle of a five-block window as speech, noise or
 * neither. summary reads the same atomics, possibly while blocks are still being added, and leaves
 * a figure absent until 100 blocks back it. A new session begins by raising reset_pending; the
 * writer does the clearing, so the counters keep a single writer.
 */
#include "engine/src/quality.h"

#include <algorithm>
#include <cmath>

namespace nuvela {

namespace {

// Fewer blocks than this back no statistic.
constexpr uint64_t kMinBlocks = 100;

// The floor in dB of the bin where the running count reaches `share` of all entries.
float histogram_percentile(const std::array<uint64_t, QualityStats::kHistogramBins>& bins,
                           uint64_t total, double share) {
  // The rank is counted from 1: 200 entries and a share of 0.5 look for the 100th smallest.
  // Raising 0 to 1 keeps a tiny share from stopping at an empty first bin.
  uint64_t k = std::min<uint64_t>(uint64_t(std::ceil(share * double(total))), total);
  if (k == 0) k = 1;
  uint64_t running = 0;
  for (size_t b = 0; b < bins.size(); ++b) {
    running += bins[b];
    if (running >= k) return float(int(b) - 100);
  }
  return 0.0f;  // unreachable: the bins sum to total
}

float snr_db(double speech_power_sum, uint64_t speech_blocks, double noise_power_sum,
             uint64_t noise_blocks) {
  // Both counts must be above zero, which summary ensures. The floor on n prevents a division by
  // zero when the noise blocks are pure silence.
  const double n = std::max(noise_power_sum / double(noise_blocks), 1e-9);
  const double s = speech_power_sum / double(speech_blocks);
  // Speech blocks contain noise too, so its power is subtracted first: means of 0.0101 and 0.0001
  // give a ratio of 100, or 20 dB. Speech no louder than the noise ends at the lower clamp, -20
  // dB.
  const double db = 10.0 * std::log10(std::max(s - n, 1e-12) / n);
  return std::clamp(float(db), -20.0f, 80.0f);
}

}  // namespace

void QualityStats::clear() {
  for (auto& bin : noise_histogram) bin.store(0, std::memory_order_relaxed);
  for (auto* c : {&blocks, &clip_blocks, &process_us_total, &rated_blocks, &speech_flag_blocks,
                  &speech_blocks, &noise_blocks})
    c->store(0, std::memory_order_relaxed);
  for (auto* p : {&speech_in_power, &noise_in_power, &speech_out_power, &noise_out_power})
    p->store(0.0);
}

SessionQuality QualityStats::summary() const {
  SessionQuality out;
  if (reset_pending.load()) return out;  // no block since the session started

  std::array<uint64_t, kHistogramBins> bins;
  uint64_t total = 0;
  // Percentiles work on this copy, so total matches the bins even if the writer adds entries
  // meanwhile.
  for (size_t b = 0; b < kHistogramBins; ++b) total += bins[b] = noise_histogram[b].load();
  if (total >= kMinBlocks) {
    out.noise_p50_db = histogram_percentile(bins, total, 0.5);
    out.noise_p95_db = histogram_percentile(bins, total, 0.95);
  }

  const uint64_t speech = speech_blocks.load(), noise = noise_blocks.load();
  if (speech >= kMinBlocks && noise >= kMinBlocks) {
    out.snr_in_db = snr_db(speech_in_power.load(), speech, noise_in_power.load(), noise);
    out.snr_out_db = snr_db(speech_out_power.load(), speech, noise_out_power.load(), noise);
  }

  const uint64_t rated = rated_blocks.load();
  if (rated >= kMinBlocks)
    out.speech_ratio = std::min(float(speech_flag_blocks.load()) / float(rated), 1.0f);

  const uint64_t n = blocks.load();
  if (n >= kMinBlocks) {
    // The two counters are loaded at different moments, so the share could pass 1 without the cap.
    out.clip_ratio = std::min(float(clip_blocks.load()) / float(n), 1.0f);
    // A block lasts 10000 microseconds, so an average of 2500 spent on each gives 25 percent.
    out.cpu_pct = float(process_us_total.load()) / (float(n) * 10000.0f) * 100.0f;
  }
  return out;
}

QualityTap::QualityTap(std::shared_ptr<QualityStats> stats, uint64_t delay_blocks)
    : stats_(std::move(stats)), delay_(std::min(delay_blocks, kMaxDelay)) {}

uint64_t QualityTap::delay_for_latency(uint64_t denoiser_latency_samples) {
  // + 72 for the limiter's look-ahead, + 240 to round to the nearest 480-sample block.
  return std::min<uint64_t>((denoiser_latency_samples + 312) / 480, kMaxDelay);
}

void QualityTap::restart_pairing() {
  // Old values stay in both arrays but are not used, because the fill counts make each array
  // refill first.
  delay_pos_ = delay_fill_ = window_pos_ = window_fill_ = 0;
}

void QualityTap::record_block(const QualityBlock& q) {
  QualityStats& s = *stats_;
  if (s.reset_pending.load()) {
    s.clear();
    restart_pairing();
    // Lowered only after the clearing, so a summary that sees the flag down after a reset does not
    // pick up the previous session's counts.
    s.reset_pending.store(false);
  }
  s.blocks.fetch_add(1, std::memory_order_relaxed);
  s.process_us_total.fetch_add(q.process_us, std::memory_order_relaxed);
  if (q.clipped) s.clip_blocks.fetch_add(1, std::memory_order_relaxed);

  if (q.has_noise_floor && std::isfinite(q.noise_floor_db)) {
    // A floor of -60.4 dB goes to bin 40; values outside -100 to 0 dB land in the end bins.
    const float bin = std::clamp(std::round(q.noise_floor_db + 100.0f), 0.0f, 100.0f);
    s.noise_histogram[size_t(bin)].fetch_add(1, std::memory_order_relaxed);
  }

  if (q.speech == kSpeechNotRated) {
    restart_pairing();
    return;
  }
  s.rated_blocks.fetch_add(1, std::memory_order_relaxed);
  if (q.speech == 1) s.speech_flag_blocks.fetch_add(1, std::memory_order_relaxed);

  float input_power = q.input_rms * q.input_rms;
  if (delay_ > 0) {
    // The swap stores this block's input and takes out the one from delay_ blocks ago. With a
    // delay of 2, the third output meets the first input.
    std::swap(input_power, delay_line_[delay_pos_]);
    delay_pos_ = (delay_pos_ + 1) % delay_;
    if (delay_fill_ < delay_) {
      ++delay_fill_;
      return;  // the line is still filling
    }
  }

  window_[window_pos_] = {input_power, q.output_rms * q.output_rms, q.speech};
  window_pos_ = (window_pos_ + 1) % kWindow;
  // The fifth entry completes the window and falls through; from then on every block is evaluated.
  if (window_fill_ < kWindow && ++window_fill_ < kWindow) return;

  // The entry written two blocks ago, with two blocks on either side of it in the window.
  const Entry& middle = window_[(window_pos_ + 2) % kWindow];
  // A shut block with an open one among its neighbours counts as neither speech nor noise, so the
  // two counts can add up to less than rated_blocks.
  if (middle.speech == 1) {
    s.speech_blocks.fetch_add(1, std::memory_order_relaxed);
    s.speech_in_power.add(middle.input_power);
    s.speech_out_power.add(middle.output_power);
  } else if (std::none_of(window_.begin(), window_.end(), [](const Entry& e) { return e.speech == 1; })) {
    s.noise_blocks.fetch_add(1, std::memory_order_relaxed);
    s.noise_in_power.add(middle.input_power);
    s.noise_out_power.add(middle.output_power);
  }
}

}  // namespace nuvela
