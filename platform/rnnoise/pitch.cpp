#include "platform/rnnoise/pitch.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nuvela::rnnoise {
namespace {

// Normalised correlation of the last `window` samples of `x` with the same stretch `lag` earlier.
double correlation(const double* x, size_t size, size_t window, size_t lag) {
  const double* a = x + size - window;
  const double* b = a - lag;
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < window; ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return ab / std::sqrt(aa * bb + 1.0);
}

// correlation() for every lag from `first` to `last`, into out[lag - first]: four lags side by
// side, each summed in the same order as correlation() sums it, so the values are the same to
// the last bit whatever the vector width.
__attribute__((always_inline)) inline void correlations_body(const double* x, size_t size, size_t window, size_t first,
                                                             size_t last, double* out) {
  const double* a = x + size - window;
  double aa = 0;
  for (size_t i = 0; i < window; ++i) aa += a[i] * a[i];
  size_t lag = first;
  for (; lag + 3 <= last; lag += 4) {
    double ab[4] = {0, 0, 0, 0}, bb[4] = {0, 0, 0, 0};
    const double* b = a - lag - 3;  // b[i + j] is the sample lag + 3 - j earlier than a[i]
    for (size_t i = 0; i < window; ++i) {
      const double ai = a[i];
      for (int j = 0; j < 4; ++j) {
        const double bj = b[i + j];
        ab[j] += ai * bj;
        bb[j] += bj * bj;
      }
    }
    for (int j = 0; j < 4; ++j) out[lag + 3 - j - first] = ab[j] / std::sqrt(aa * bb[j] + 1.0);
  }
  for (; lag <= last; ++lag) out[lag - first] = correlation(x, size, window, lag);
}

void correlations_portable(const double* x, size_t size, size_t window, size_t first, size_t last, double* out) {
  correlations_body(x, size, window, first, last, out);
}

#if defined(__x86_64__)
// The same sums, four lags per vector. No FMA: fused products would round differently from the
// portable code.
__attribute__((target("avx2"))) void correlations_avx2(const double* x, size_t size, size_t window, size_t first,
                                                       size_t last, double* out) {
  const double* a = x + size - window;
  double aa = 0;
  for (size_t i = 0; i < window; ++i) aa += a[i] * a[i];
  size_t lag = first;
  for (; lag + 3 <= last; lag += 4) {
    __m256d ab = _mm256_setzero_pd(), bb = _mm256_setzero_pd();
    const double* b = a - lag - 3;  // lane j: the sample lag + 3 - j earlier than a[i]
    for (size_t i = 0; i < window; ++i) {
      const __m256d bj = _mm256_loadu_pd(b + i);
      ab = _mm256_add_pd(ab, _mm256_mul_pd(_mm256_set1_pd(a[i]), bj));
      bb = _mm256_add_pd(bb, _mm256_mul_pd(bj, bj));
    }
    double abv[4], bbv[4];
    _mm256_storeu_pd(abv, ab);
    _mm256_storeu_pd(bbv, bb);
    for (int j = 0; j < 4; ++j) out[lag + 3 - j - first] = abv[j] / std::sqrt(aa * bbv[j] + 1.0);
  }
  for (; lag <= last; ++lag) out[lag - first] = correlation(x, size, window, lag);
}
#endif

using CorrelationsFn = void (*)(const double*, size_t, size_t, size_t, size_t, double*);

CorrelationsFn pick_correlations() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return correlations_avx2;
#endif
  return correlations_portable;
}

}  // namespace

void pitch_correlations(const double* x, size_t size, size_t window, size_t first, size_t last, double* out,
                        bool portable) {
  static const CorrelationsFn chosen = pick_correlations();
  (portable ? correlations_portable : chosen)(x, size, window, first, last, out);
}

PitchEstimate estimate_pitch(std::span<const float, kPitchBufferSize> history, PitchScratch& s) {
  constexpr size_t half_size = kPitchBufferSize / 2, quarter_size = kPitchBufferSize / 4;
  for (size_t i = 0; i < half_size; ++i)
    s.half[i] = 0.5 * (double(history[2 * i]) + double(history[2 * i + 1]));
  for (size_t i = 0; i < quarter_size; ++i) s.quarter[i] = 0.5 * (s.half[2 * i] + s.half[2 * i + 1]);

  // Coarse: 12 kHz, a 20 ms window, every lag.
  constexpr size_t min12 = kMinPeriod / 4, max12 = kMaxPeriod / 4;
  size_t best12 = min12;
  double best = -2.0;
  pitch_correlations(s.quarter.data(), quarter_size, quarter_size - max12, min12, max12, s.coarse.data());
  for (size_t lag = min12; lag <= max12; ++lag) {
    const double c = s.coarse[lag - min12];
    if (c > best) best = c, best12 = lag;
  }

  // Fine: 24 kHz around twice the coarse lag.
  constexpr size_t min24 = kMinPeriod / 2, max24 = kMaxPeriod / 2, window24 = half_size - max24;
  auto best_in = [&](size_t lo, size_t hi, size_t& lag_out) {
    double b = -2.0;
    const size_t first = std::max(lo, min24), last = std::min(hi, max24);
    if (first > last) return b;
    double c[5];  // ranges of at most five lags
    pitch_correlations(s.half.data(), half_size, window24, first, last, c);
    for (size_t lag = first; lag <= last; ++lag)
      if (c[lag - first] > b) b = c[lag - first], lag_out = lag;
    return b;
  };
  size_t lag24 = 2 * best12;
  best = best_in(2 * best12 - 2, 2 * best12 + 2, lag24);

  for (size_t k : {3u, 2u}) {
    const size_t centre = (lag24 + k / 2) / k;
    if (centre < min24) continue;
    size_t shorter = centre;
    const double c = best_in(centre - 1, centre + 1, shorter);
    if (c > 0.85 * best) {
      lag24 = shorter, best = c;
      break;
    }
  }
  return {2 * lag24, best};
}

}  // namespace nuvela::rnnoise
