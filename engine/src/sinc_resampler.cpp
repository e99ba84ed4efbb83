#include "engine/src/sinc_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NUVELA_X86 1
#endif

namespace nuvela::resample {

namespace {

constexpr size_t kTaps = SincResampler::kSincLen;
constexpr size_t kHalf = kTaps / 2;
constexpr size_t kRows = SincResampler::kOversampling + 3;
// Tolerance on the ratio bound, for products such as nominal x (1 / 1.02).
constexpr double kBoundSlack = 1e-12;

// Four-term Blackman-Harris over [0, 1], squared.
double window(double x) {
  const double w = 2.0 * std::numbers::pi * x;
  const double bh = 0.35875 - 0.48829 * std::cos(w) + 0.14128 * std::cos(2.0 * w) -
                    0.01168 * std::cos(3.0 * w);
  return bh * bh;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Sums of the input against four consecutive kernel rows.
void dot4_scalar(const float* input, const float* rows, float* sums) {
  float s[4][8] = {};
  for (size_t j = 0; j < kTaps; j += 8)
    for (size_t r = 0; r < 4; ++r)
      for (size_t l = 0; l < 8; ++l) s[r][l] += rows[r * kTaps + j + l] * input[j + l];
  for (size_t r = 0; r < 4; ++r) {
    float total = 0.0f;
    for (size_t l = 0; l < 8; ++l) total += s[r][l];
    sums[r] = total;
  }
}

#ifdef NUVELA_X86
float hsum128(__m128 v) {
  __m128 shuf = _mm_movehl_ps(v, v);
  __m128 sums = _mm_add_ps(v, shuf);
  shuf = _mm_shuffle_ps(sums, sums, 0x55);
  return _mm_cvtss_f32(_mm_add_ss(sums, shuf));
}

void dot4_sse(const float* input, const float* rows, float* sums) {
  __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(),
         a3 = _mm_setzero_ps();
  for (size_t j = 0; j < kTaps; j += 4) {
    const __m128 x = _mm_loadu_ps(input + j);
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(rows + j), x));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(rows + kTaps + j), x));
    a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(rows + 2 * kTaps + j), x));
    a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(rows + 3 * kTaps + j), x));
  }
  sums[0] = hsum128(a0);
  sums[1] = hsum128(a1);
  sums[2] = hsum128(a2);
  sums[3] = hsum128(a3);
}

__attribute__((target("avx2,fma"))) float hsum256(__m256 v) {
  return hsum128(_mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1)));
}

__attribute__((target("avx2,fma"))) void dot4_avx2(const float* input, const float* rows,
                                                    float* sums) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
         a3 = _mm256_setzero_ps();
  for (size_t j = 0; j < kTaps; j += 8) {
    const __m256 x = _mm256_loadu_ps(input + j);
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(rows + j), x, a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(rows + kTaps + j), x, a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(rows + 2 * kTaps + j), x, a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(rows + 3 * kTaps + j), x, a3);
  }
  sums[0] = hsum256(a0);
  sums[1] = hsum256(a1);
  sums[2] = hsum256(a2);
  sums[3] = hsum256(a3);
}
#endif

// Row r holds the kernel for a fractional position (r - 1) / kOversampling: tap j weighs the
// input sample at distance j - 127 - fraction from the output position.
std::vector<float> build_table(float cutoff) {
  std::vector<float> table(kRows * kTaps);
  for (size_t r = 0; r < kRows; ++r) {
    const double fraction = (double(r) - 1.0) / double(SincResampler::kOversampling);
    for (size_t j = 0; j < kTaps; ++j) {
      const double distance = double(j) - double(kHalf - 1) - fraction;
      const double w = window((distance + double(kHalf)) / double(kTaps));
      table[r * kTaps + j] = float(double(cutoff) * sinc(double(cutoff) * distance) * w);
    }
  }
  return table;
}

// Tables take milliseconds to build and there are only a few cutoffs (one per pair of device
// rates when converting down, one for all else), so they are built once and kept.
std::shared_ptr<const std::vector<float>> shared_table(float cutoff) {
  static std::mutex mutex;
  static std::map<float, std::shared_ptr<const std::vector<float>>> tables;
  const std::lock_guard lock(mutex);
  auto& table = tables[cutoff];
  if (!table) table = std::make_shared<const std::vector<float>>(build_table(cutoff));
  return table;
}

}  // namespace

std::unique_ptr<SincResampler> SincResampler::create(double ratio, double max_relative_change,
                                                     size_t chunk) {
  if (!(ratio > 0.0) || !std::isfinite(ratio) || !(max_relative_change >= 1.0) || chunk == 0)
    return nullptr;
  return std::unique_ptr<SincResampler>(new SincResampler(ratio, max_relative_change, chunk));
}

SincResampler::SincResampler(double ratio, double max_relative_change, size_t chunk)
    : // When converting down, the cutoff follows the lower (output) rate.
      table_(shared_table(ratio >= 1.0 ? kCutoff : kCutoff * float(ratio))),
      // Past silence before the first sample, then room for a leftover history and a chunk.
      buffer_(2 * kTaps + 2 * chunk, 0.0f),
      buffered_(kHalf),
      position_(double(kHalf)),
      ratio_(ratio),
      target_ratio_(ratio),
      min_ratio_(ratio / max_relative_change),
      max_ratio_(ratio * max_relative_change),
      chunk_(chunk) {
  dot4_ = dot4_scalar;
#ifdef NUVELA_X86
  dot4_ = dot4_sse;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) dot4_ = dot4_avx2;
#endif
}

bool SincResampler::set_ratio(double ratio) {
  if (!(ratio >= min_ratio_ * (1.0 - kBoundSlack) && ratio <= max_ratio_ * (1.0 + kBoundSlack)))
    return false;
  target_ratio_ = ratio;
  // Spread the change over the output of one chunk.
  const double outputs = std::max(1.0, std::floor(double(chunk_) * ratio));
  ramp_left_ = size_t(outputs);
  ratio_step_ = (target_ratio_ - ratio_) / outputs;
  return true;
}

size_t SincResampler::process(std::span<const float> chunk, std::span<float> out) {
  if (buffered_ + chunk.size() > buffer_.size()) buffer_.resize(buffered_ + chunk.size());
  std::memcpy(buffer_.data() + buffered_, chunk.data(), chunk.size() * sizeof(float));
  buffered_ += chunk.size();

  size_t produced = 0;
  float sums[4];
  while (produced < out.size()) {
    const size_t index = size_t(position_);
    // The output waits for the half of the kernel that lies ahead of it.
    if (index + kHalf >= buffered_) break;
    const double phase = (position_ - double(index)) * double(kOversampling);
    const size_t row = size_t(phase);  // the row below holds the phase before it
    const float u = float(phase - double(row));
    dot4_(buffer_.data() + index - (kHalf - 1), table_->data() + row * kTaps, sums);
    // Cubic interpolation between the four neighbouring table phases.
    const float u2 = u * u, u3 = u2 * u;
    const float c0 = 0.5f * (-u3 + 2.0f * u2 - u);
    const float c1 = 0.5f * (3.0f * u3 - 5.0f * u2 + 2.0f);
    const float c2 = 0.5f * (-3.0f * u3 + 4.0f * u2 + u);
    const float c3 = 0.5f * (u3 - u2);
    out[produced++] = c0 * sums[0] + c1 * sums[1] + c2 * sums[2] + c3 * sums[3];

    if (ramp_left_ > 0) {
      ratio_ = --ramp_left_ == 0 ? target_ratio_ : ratio_ + ratio_step_;
    }
    position_ += 1.0 / ratio_;
  }

  // Keep only the history the next output needs.
  const size_t keep_from = std::min(size_t(position_) - (kHalf - 1), buffered_);
  std::memmove(buffer_.data(), buffer_.data() + keep_from, (buffered_ - keep_from) * sizeof(float));
  buffered_ -= keep_from;
  position_ -= double(keep_from);
  return produced;
}

}  // namespace nuvela::resample
