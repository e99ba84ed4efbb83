#pragma once
// Checks that a recorded signal carries a known one: finds the delay, then compares window by
// window (each window may slip a little, as a real server inserts or drops a few frames under
// load), so a test asserts on most windows rather than bit-exactness over long spans.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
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

// Amplitude of the `hz` component of a 48 kHz stretch.
inline double amplitude_at(std::span<const float> x, double hz) {
  double re = 0, im = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double phase = 2 * std::numbers::pi * hz * double(i) / 48000.0;
    re += x[i] * std::cos(phase);
    im += x[i] * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / double(x.size());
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

// Where in `got` the start of `ref` lies: the best match of a `probe`-sample stretch of ref,
// tried at a few places in turn, so a gap at the very start does not hide the signal.
inline std::optional<size_t> find_delay(std::span<const float> ref, std::span<const float> got, size_t probe = 2048) {
  if (ref.size() < probe || got.size() < probe) return std::nullopt;
  for (size_t offset : {size_t(0), ref.size() / 4, ref.size() / 2}) {
    if (offset + probe > ref.size()) break;
    std::span<const float> part = ref.subspan(offset, probe);
    double best = 0.9;
    std::optional<size_t> at;
    for (size_t d = 0; d + probe <= got.size(); ++d) {
      double c = correlation(part, got.subspan(d, probe));
      if (c > best) {
        best = c;
        at = d;
      }
    }
    if (at && *at >= offset) return *at - offset;
  }
  return std::nullopt;
}

struct WindowMatch {
  size_t windows = 0;       // windows of ref that lie inside the recording
  size_t matched = 0;       // of those, the ones found with correlation > 0.999 and the same level
  double fraction() const { return windows ? double(matched) / double(windows) : 0.0; }
};

// Compares each `window`-sample stretch of ref with the recording, looking within ± slack of
// where the previous window was found, and when it is not there, up to `resync` further on (a
// gap that the server filled with silence delays everything after it; the content must still
// be intact). Only windows that hold a discontinuity go unmatched.
inline WindowMatch match_windows(std::span<const float> ref, std::span<const float> got, size_t delay,
                                 size_t window = 480, size_t slack = 960, size_t resync = 24000) {
  const auto same = [&](std::span<const float> w, size_t at) {
    // Cheap look at the first two samples before the full comparison.
    if (std::abs(got[at] - w[0]) > 0.01f || std::abs(got[at + 1] - w[1]) > 0.01f) return false;
    std::span<const float> g = got.subspan(at, w.size());
    if (correlation(w, g) <= 0.999) return false;
    double ew = 0, eg = 0;
    for (size_t i = 0; i < w.size(); ++i) {
      ew += double(w[i]) * w[i];
      eg += double(g[i]) * g[i];
    }
    return std::abs(std::sqrt(eg / ew) - 1.0) < 0.01;
  };
  WindowMatch m;
  size_t expected = delay;
  for (size_t start = 0; start + window <= ref.size(); start += window, expected += window) {
    std::span<const float> w = ref.subspan(start, window);
    if (expected + window > got.size()) break;
    ++m.windows;
    const size_t lo = expected > slack ? expected - slack : 0;
    const size_t hi = std::min(expected + std::max(slack, resync), got.size() - window);
    for (size_t at = lo; at <= hi; ++at) {
      if (same(w, at)) {
        ++m.matched;
        expected = at;
        break;
      }
    }
  }
  return m;
}

}  // namespace nuvela::testing
