#pragma once
// Checks that a recorded signal carries a known one: finds the delay, then compares window by
// window (each window may slip a little, as a real server inserts or drops a few frames under
// load), so a test asserts on most windows rather than bit-exactness over long spans.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nuvela::testing {

// A reproducible noise-like signal with peaks of `amplitude`: every window is distinct, so
// the delay is unambiguous.
inline std::vector<float> known_signal(size_t n, float amplitude = 0.4f, uint32_t seed = 12345) {
  std::vector<float> out(n);
  uint32_t x = seed;
  for (float& v : out) {
    x = x * 1664525u + 1013904223u;
    v = amplitude * (float(x >> 8) / float(1u << 24) * 2.0f - 1.0f);
  }
  return out;
}

inline double correlation(std::span<const float> a, std::span<const float> b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  if (aa == 0 || bb == 0) return 0;
  return ab / std::sqrt(aa * bb);
}

// Where in `got` the start of `ref` lies (best correlation of the first `probe` samples).
inline std::optional<size_t> find_delay(std::span<const float> ref, std::span<const float> got, size_t probe = 2048) {
  if (ref.size() < probe || got.size() < probe) return std::nullopt;
  std::span<const float> head = ref.first(probe);
  double best = 0.9;
  std::optional<size_t> at;
  for (size_t d = 0; d + probe <= got.size(); ++d) {
    double c = correlation(head, got.subspan(d, probe));
    if (c > best) {
      best = c;
      at = d;
    }
  }
  return at;
}

struct WindowMatch {
  size_t windows = 0;       // windows of ref that lie inside the recording
  size_t matched = 0;       // of those, the ones found with correlation > 0.999 and the same level
  double fraction() const { return windows ? double(matched) / double(windows) : 0.0; }
};

// Compares each `window`-sample stretch of ref with the recording at delay ± slack.
inline WindowMatch match_windows(std::span<const float> ref, std::span<const float> got, size_t delay,
                                 size_t window = 480, size_t slack = 960) {
  WindowMatch m;
  for (size_t start = 0; start + window <= ref.size(); start += window) {
    std::span<const float> w = ref.subspan(start, window);
    if (delay + start + window > got.size()) break;
    ++m.windows;
    const size_t lo = delay + start > slack ? delay + start - slack : 0;
    const size_t hi = std::min(delay + start + slack, got.size() - window);
    for (size_t at = lo; at <= hi; ++at) {
      std::span<const float> g = got.subspan(at, window);
      if (correlation(w, g) > 0.999) {
        double ew = 0, eg = 0;
        for (size_t i = 0; i < window; ++i) {
          ew += double(w[i]) * w[i];
          eg += double(g[i]) * g[i];
        }
        if (std::abs(std::sqrt(eg / ew) - 1.0) < 0.01) ++m.matched;
        break;
      }
    }
  }
  return m;
}

}  // namespace nuvela::testing
