#pragma once
// Whether a known signal came through a live pipeline unchanged, judged window by window: the
// output stage may resample by a fraction of a sample against clock drift, and a stream that
// is late under load leaves a gap, so each 10 ms window is looked for near where the previous one
// arrived, and further afield when it is not there. On a loaded machine a few windows are lost
// to underruns and latency trims, so callers ask for most windows, not all: a real fault (a gain,
// a processing stage, a wrong channel) spoils nearly every one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/audio/tests/signal_match.h"

namespace nuvela::test {

// Noise without content above about 1 kHz, peaks at 0.4: a window of it still matches itself
// after resampling by a fraction of a sample, and no two windows look alike.
inline std::vector<float> band_limited_signal(size_t n) {
  std::vector<float> x = testing::known_signal(n + 96, 1.0f);
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<float> y(x.size(), 0.0f);
    float sum = 0.0f;
    for (size_t i = 0; i < x.size(); ++i) {
      sum += x[i] - (i >= 48 ? x[i - 48] : 0.0f);
      y[i] = sum / 48.0f;
    }
    x = std::move(y);
  }
  x.erase(x.begin(), x.begin() + 96);
  float peak = 0.0f;
  for (float v : x) peak = std::max(peak, std::abs(v));
  for (float& v : x) v *= 0.4f / peak;
  return x;
}

struct TrackedWindows {
  static constexpr size_t kWindow = 480;
  size_t windows = 0;    // windows of the signal that lie inside the recording
  size_t unchanged = 0;  // found with correlation above 0.995 and the same level (within 2 %)
  // (window start in the signal, where it was found in the recording) of every window found.
  std::vector<std::pair<size_t, size_t>> found;
};

// `delay`: where the signal's start lies in `got` (testing::find_delay).
inline TrackedWindows track_windows(std::span<const float> signal, std::span<const float> got, size_t delay,
                                    uint32_t rate = 48000) {
  constexpr size_t kWindow = TrackedWindows::kWindow;
  TrackedWindows t;
  if (got.size() < kWindow) return t;
  const int64_t last = int64_t(got.size() - kWindow);
  auto find = [&](std::span<const float> w, int64_t from, int64_t to) -> std::optional<int64_t> {
    for (int64_t at = std::max<int64_t>(from, 0); at <= std::min(to, last); ++at)
      if (testing::correlation(w, got.subspan(size_t(at), kWindow)) > 0.995) return at;
    return std::nullopt;
  };
  int64_t offset = int64_t(delay);
  for (size_t start = 0; start + kWindow <= signal.size(); start += kWindow) {
    std::span<const float> w = signal.subspan(start, kWindow);
    const int64_t expected = offset + int64_t(start);
    if (expected > last) break;
    ++t.windows;
    std::optional<int64_t> at = find(w, expected - 960, expected + 960);
    if (!at) at = find(w, expected - int64_t(rate) / 4, expected + int64_t(rate) / 2);
    if (!at) continue;
    std::span<const float> g = got.subspan(size_t(*at), kWindow);
    double ew = 0, eg = 0;
    for (size_t i = 0; i < kWindow; ++i) {
      ew += double(w[i]) * w[i];
      eg += double(g[i]) * g[i];
    }
    if (std::abs(std::sqrt(eg / ew) - 1.0) < 0.02) ++t.unchanged;
    offset = *at - int64_t(start);
    t.found.emplace_back(start, size_t(*at));
  }
  return t;
}

}  // namespace nuvela::test
