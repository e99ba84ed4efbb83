#pragma once
// Streams of the test sound server that tests and benchmarks use around the engine: a feed that
// plays a known signal into a playback device and a recorder of a capture device, both noting
// on the stream clock when each sample was heard or captured.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/device.h"

namespace nuvela::test {

constexpr uint32_t kRate = 48000;

inline int64_t nanos(audio::StreamInstant t) { return t.secs * 1'000'000'000 + t.nanos; }

inline std::optional<audio::Device> find_device(const std::string& name) {
  Result<std::vector<audio::Device>> all = audio::default_host()->devices();
  if (!all) return std::nullopt;
  for (audio::Device& d : all.value())
    if (d.name().ok() && d.name().value() == name) return d;
  return std::nullopt;
}

// Plays `signal` (after `lead` samples of silence) into a mono playback device, noting when each
// sample is heard on the stream clock.
class Feed {
 public:
  Feed(const audio::Device& device, std::vector<float> signal, size_t lead)
      : signal_(std::move(signal)), lead_(lead) {
    marks_.reserve((lead_ + signal_.size()) / 240 + 64);  // grown in the callback, it would stall the process
    auto s = device.build_output_stream<float>(
        {1, kRate},
        [this](std::span<float> b, const audio::OutputCallbackInfo& info) {
          std::lock_guard lock(mutex_);
          marks_.push_back({fed_, nanos(info.playback)});
          for (float& v : b) {
            v = fed_ >= lead_ && fed_ - lead_ < signal_.size() ? signal_[fed_ - lead_] : 0.0f;
            ++fed_;
          }
        },
        nullptr);
    if (s.ok()) stream_ = std::move(s.value());
  }
  bool play() { return stream_ && stream_->play().ok(); }
  bool done() {
    std::lock_guard lock(mutex_);
    return fed_ > lead_ + signal_.size();
  }
  // When signal sample k was heard, in stream-clock nanoseconds.
  std::optional<int64_t> heard_at(size_t k) {
    std::lock_guard lock(mutex_);
    return time_of(marks_, lead_ + k);
  }
  void stop() { stream_.reset(); }

  struct Mark {
    size_t index;
    int64_t ns;
  };
  // The instant of sample `index` from the mark of the callback that carried it.
  static std::optional<int64_t> time_of(const std::vector<Mark>& marks, size_t index) {
    auto it = std::upper_bound(marks.begin(), marks.end(), index,
                               [](size_t i, const Mark& m) { return i < m.index; });
    if (it == marks.begin()) return std::nullopt;
    --it;
    return it->ns + int64_t(index - it->index) * 1'000'000'000 / kRate;
  }

 private:
  std::mutex mutex_;
  std::vector<float> signal_;
  size_t lead_;
  size_t fed_ = 0;
  std::vector<Mark> marks_;
  audio::StreamPtr stream_;
};

// Records the first channel of a capture device, noting when each sample was captured. Long
// recordings should say how many samples to expect: growing tens of megabytes in the callback
// (copying them, and giving the old block back to the system) stalls every thread of the process
// for milliseconds, an engine's included.
class Recorder {
 public:
  explicit Recorder(const audio::Device& device, size_t expected_samples = 0) {
    samples_.reserve(expected_samples);
    marks_.reserve(expected_samples / 480 + 64);
    const uint16_t channels = device.default_input_config().ok() ? device.default_input_config()->channels : 1;
    auto s = device.build_input_stream<float>(
        {channels, kRate},
        [this, channels](std::span<const float> b, const audio::InputCallbackInfo& info) {
          std::lock_guard lock(mutex_);
          marks_.push_back({samples_.size(), nanos(info.capture)});
          fit_.add(double(samples_.size()), double(nanos(info.capture)) * 1e-9);
          for (size_t i = 0; i + channels <= b.size(); i += channels) samples_.push_back(b[i]);
        },
        nullptr);
    if (s.ok()) stream_ = std::move(s.value());
  }
  bool play() { return stream_ && stream_->play().ok(); }
  size_t size() {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  void stop() { stream_.reset(); }
  // Valid once stopped.
  const std::vector<float>& samples() const { return samples_; }
  std::optional<int64_t> captured_at(size_t j) const { return Feed::time_of(marks_, j); }
  // The rate of the device's clock against the stream clock (the monotonic clock), in ppm of the
  // nominal rate: the slope of the capture instants over the sample count, by least squares.
  // Needs a few seconds of recording to be worth anything.
  std::optional<double> clock_ppm() {
    std::lock_guard lock(mutex_);
    if (fit_.n < 100 || fit_.cxx <= 0) return std::nullopt;
    const double seconds_per_sample = fit_.cxy / fit_.cxx;
    return (1.0 / seconds_per_sample / kRate - 1.0) * 1e6;
  }

 private:
  std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<Feed::Mark> marks_;
  // Running least-squares sums, updated in the stable (centred) form.
  struct Fit {
    double n = 0, mx = 0, my = 0, cxx = 0, cxy = 0;
    void add(double x, double y) {
      n += 1;
      const double dx = x - mx;
      mx += dx / n;
      my += (y - my) / n;
      cxx += dx * (x - mx);
      cxy += dx * (y - my);
    }
  } fit_;
  audio::StreamPtr stream_;
};

}  // namespace nuvela::test
