#include "engine/src/chain.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace nuvela::chain {

namespace {

constexpr float kSampleRate = 48000.0f;
// A cutoff that moves by no more than this keeps the filter and its state.
constexpr float kCutoffTolerance = 0.1f;

// High-pass of Q = 1/sqrt(2) at 48 kHz, designed in single precision.
processing::Biquad design_highpass(float cutoff) {
  const float w0 = 6.2831855f * cutoff / kSampleRate;
  const float c = std::cos(w0);
  const float s = std::sin(w0);
  const float alpha = s / 1.4142135f;
  const float a0 = 1.0f + alpha;
  processing::Biquad biquad;
  biquad.b0 = 0.5f * (1.0f + c) / a0;
  biquad.b1 = -(1.0f + c) / a0;
  biquad.b2 = 0.5f * (1.0f + c) / a0;
  biquad.a1 = -2.0f * c / a0;
  biquad.a2 = (1.0f - alpha) / a0;
  return biquad;
}

// 1000 times full scale: no device gives more.
constexpr float kMaxSampleMagnitude = 1000.0f;

// False for a block holding a NaN, an infinity or an absurdly large sample.
bool usable(std::span<const float> block) {
  for (float x : block)
    if (!(std::fabs(x) <= kMaxSampleMagnitude)) return false;
  return true;
}

float block_rms(std::span<const float> block) {
  float sum = 0.0f;
  for (float x : block) sum += x * x;
  return std::sqrt(sum / float(block.size()));
}

}  // namespace

AttenuationLimit limit_for_strength(uint8_t strength, AttenuationLimit adaptive) {
  switch (std::min<uint8_t>(strength, 3)) {
    case 0: return {true, 6.0f};
    case 1: return {true, 12.0f};
    case 2: return {false, 0.0f};
    default: return adaptive;
  }
}

ProcessingChain::ProcessingChain(std::unique_ptr<denoise::Denoiser> denoiser)
    : denoiser_(std::move(denoiser)) {
  // The 80 Hz design, as the rule in apply_config gives it.
  highpass_ = {0.99262255f, -1.9852451f, 0.99262255f, -1.9851906f, 0.9852995f};
  dry_delay_.assign(std::max<uint64_t>(denoiser_->latency_samples(), 1), 0.0f);
}

void ProcessingChain::apply_config(const PipelineConfig& config) {
  const float cutoff = config.highpass_cutoff;
  if (std::fabs(highpass_cutoff_ - cutoff) > kCutoffTolerance) {
    highpass_ = design_highpass(cutoff);
    highpass_cutoff_ = cutoff;
  }
  // fmax takes the floor for a NaN setting.
  agc_.set_limits(20.0f * std::log10(std::fmax(config.agc_target_rms, 0.0001f)),
                  20.0f * std::log10(std::fmax(config.agc_max_gain, 1.0f)));
  limiter_.set_threshold(config.limiter_threshold);
}

void ProcessingChain::process(std::span<float> block, bool limit_on, float limit_db) {
  // A damaged block from a device becomes silence before any stage keeps state from it: it costs
  // this block and no other (the high-pass would otherwise carry a NaN into every later one).
  if (!usable(block)) std::fill(block.begin(), block.end(), 0.0f);
  highpass_.process(block);

  // Exact comparison: a NaN limit always counts as a change.
  const bool changed = !last_limit_ || last_limit_->on != limit_on ||
                       (limit_on && !(last_limit_->db == limit_db));
  if (changed) {
    native_limit_ = denoiser_->set_attenuation_limit(limit_on, limit_db);
    last_limit_ = AttenuationLimit{limit_on, limit_db};
  }

  if (native_limit_) {
    denoiser_->process(block);
  } else {
    // Mix the dry signal back in, delayed to line up with the denoiser's output.
    std::array<float, kBlock> dry{};
    const size_t n = std::min(block.size(), kBlock);
    std::copy_n(block.begin(), n, dry.begin());
    for (size_t j = 0; j < n; ++j) {
      std::swap(dry[j], dry_delay_[dry_pos_]);
      dry_pos_ = (dry_pos_ + 1) % dry_delay_.size();
    }
    denoiser_->process(block);
    // Share of the dry signal, 0..1; a limit that is no number mixes nothing in.
    float g = limit_on ? std::pow(10.0f, limit_db / -20.0f) : 0.0f;
    g = std::isnan(g) ? 0.0f : std::clamp(g, 0.0f, 1.0f);
    for (size_t i = 0; i < n; ++i) block[i] = dry[i] * g + block[i] * (1.0f - g);
  }

  // Whatever a back end gives, the gain control's state only ever sees numbers.
  if (!usable(block)) std::fill(block.begin(), block.end(), 0.0f);
  agc_.process(block);
}

std::vector<float> ProcessingChain::process_offline_block(std::span<const float> samples,
                                                          uint8_t strength) {
  const size_t n = samples.size();
  const size_t lead = size_t(denoiser_->latency_samples()) + processing::Limiter::kLookahead;
  const size_t total = n + lead;

  std::vector<float> out;
  out.reserve(total + kBlock);
  std::array<float, kBlock> block;
  for (size_t i = 0; i < total; i += kBlock) {
    block.fill(0.0f);
    if (i < n) std::copy(samples.begin() + i, samples.begin() + std::min(n, i + kBlock), block.begin());
    const AttenuationLimit adaptive = adaptive_.step(block_rms(block));
    const AttenuationLimit limit = limit_for_strength(strength, adaptive);
    process(block, limit.on, limit.db);
    limiter_.process(block);
    out.insert(out.end(), block.begin(), block.end());
  }

  // Drop the chain's and the limiter's delay so that output sample k belongs to input sample k.
  out.erase(out.begin(), out.begin() + std::min(lead, out.size()));
  out.resize(n);
  return out;
}

std::vector<float> render_offline(const PipelineConfig& config, std::span<const float> samples,
                                  uint8_t strength, const DenoiserFactory& make_denoiser) {
  float settled_gain_db;
  {
    // First pass only to learn where the AGC ends up over the whole recording.
    ProcessingChain measure(make_denoiser());
    measure.apply_config(config);
    measure.process_offline_block(samples, strength);
    settled_gain_db = measure.agc().gain_db();
  }
  ProcessingChain render(make_denoiser());
  render.apply_config(config);
  render.agc().seed_gain(settled_gain_db);
  return render.process_offline_block(samples, strength);
}

std::vector<float> render_offline(const PipelineConfig& config, std::span<const float> samples,
                                  uint8_t strength) {
  return render_offline(config, samples, strength, [] { return denoise::create_denoiser(); });
}

}  // namespace nuvela::chain
