// Prints what the device layer achieves on the running sound server (PULSE_SERVER): time to build
// and start a stream, frames per callback, the latencies the callbacks report, and the time a
// click takes from the playback callback on "CABLE Input" to the capture callback on "CABLE Output".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/device.h"

using namespace nuvela;
using namespace nuvela::audio;
using Clock = std::chrono::steady_clock;

namespace {

std::optional<Device> find(const std::string& name) {
  Result<std::vector<Device>> all = default_host()->devices();
  if (!all) return std::nullopt;
  for (Device& d : all.value())
    if (d.name().ok() && d.name().value() == name) return d;
  return std::nullopt;
}

double ms_between(StreamInstant a, StreamInstant b) {
  return double(b.secs - a.secs) * 1e3 + (double(b.nanos) - double(a.nanos)) / 1e6;
}

struct Figures {
  std::mutex m;
  std::vector<size_t> frames;
  std::vector<double> latency_ms;
  void add(size_t f, double l) {
    std::lock_guard lock(m);
    frames.push_back(f);
    latency_ms.push_back(l);
  }
};

template <typename T>
T percentile(std::vector<T> v, double p) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void print(const char* what, Figures& f) {
  std::lock_guard lock(f.m);
  std::printf("%-28s callbacks %5zu  frames/callback min %4zu median %4zu max %4zu  latency ms median %.2f p95 %.2f\n",
              what, f.frames.size(), percentile(f.frames, 0.0), percentile(f.frames, 0.5), percentile(f.frames, 1.0),
              percentile(f.latency_ms, 0.5), percentile(f.latency_ms, 0.95));
}

}  // namespace

int main() {
  std::optional<Device> cable = find("CABLE Input");
  std::optional<Device> monitor = find("CABLE Output");
  if (!cable || !monitor) {
    std::printf("needs the test sound server (tools/sound_server.sh) and PULSE_SERVER\n");
    return 1;
  }

  // Clicks: one full-scale sample every 100 ms of played audio; the recorder notes when each
  // arrives. Times are those of the stream clock at the sample itself.
  constexpr size_t kPeriod = 4800;
  std::atomic<uint64_t> written{0};
  std::mutex click_mutex;
  std::vector<double> sent_ms, heard_ms;
  Figures out_figures, in_figures;

  auto t0 = Clock::now();
  Result<StreamPtr> rec = monitor->build_input_stream<float>(
      {2, 48000},
      [&](std::span<const float> s, const InputCallbackInfo& info) {
        in_figures.add(s.size() / 2, ms_between(info.capture, info.callback));
        for (size_t i = 0; i + 1 < s.size(); i += 2) {
          if (s[i] > 0.9f) {
            std::lock_guard lock(click_mutex);
            heard_ms.push_back(ms_between({0, 0}, info.callback) + double(i / 2) / 48.0);
          }
        }
      },
      nullptr);
  auto t1 = Clock::now();
  Result<StreamPtr> play = cable->build_output_stream<float>(
      {2, 48000},
      [&](std::span<float> s, const OutputCallbackInfo& info) {
        out_figures.add(s.size() / 2, ms_between(info.callback, info.playback));
        uint64_t w = written.load();
        for (size_t i = 0; i + 1 < s.size(); i += 2, ++w) {
          const bool click = w % kPeriod == kPeriod / 2;
          s[i] = s[i + 1] = click ? 1.0f : 0.0f;
          if (click) {
            std::lock_guard lock(click_mutex);
            sent_ms.push_back(ms_between({0, 0}, info.callback) + double(i / 2) / 48.0);
          }
        }
        written = w;
      },
      nullptr);
  auto t2 = Clock::now();
  if (!rec || !play) {
    std::printf("stream build failed: %s\n", (!rec ? rec.error() : play.error()).chain().c_str());
    return 1;
  }
  (void)rec.value()->play();
  auto t3 = Clock::now();
  (void)play.value()->play();
  auto t4 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  play.value().reset();
  rec.value().reset();

  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::printf("build capture stream %.1f ms, build playback stream %.1f ms, play %.2f / %.2f ms\n", ms(t0, t1),
              ms(t1, t2), ms(t2, t3), ms(t3, t4));
  print("playback (CABLE Input)", out_figures);
  print("capture (CABLE Output)", in_figures);

  // Pair each heard click with the latest click sent before it.
  std::vector<double> trip;
  for (double h : heard_ms) {
    double best = -1;
    for (double s : sent_ms)
      if (s <= h) best = s;
    if (best >= 0 && h - best < 100.0) trip.push_back(h - best);
  }
  std::printf("click from playback callback to capture callback: %zu clicks, median %.1f ms, p95 %.1f ms\n",
              trip.size(), percentile(trip, 0.5), percentile(trip, 0.95));
  return 0;
}
