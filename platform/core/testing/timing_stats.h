#pragma once

// Median, 90th percentile and mean of a benchmark's per-frame times.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace nuvela::testing {

struct TimingStats {
  size_t count = 0;
  double median = 0, p90 = 0, mean = 0;
};

inline TimingStats timing_stats(std::vector<double> v) {
  TimingStats s;
  s.count = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p90 = v[std::min(v.size() - 1, v.size() * 9 / 10)];
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / double(v.size());
  return s;
}

}  // namespace nuvela::testing
