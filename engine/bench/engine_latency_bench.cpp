// End-to-end latency of the send pipeline as a user hears it, on the test sound server
// (tools/sound_server.sh, with PULSE_SERVER set). A continuous speech-like signal (a voice-like
// source through moving formants, with short pauses and hiss) is played into the microphone,
// the virtual cable's monitor is recorded, and every half second a 200 ms window of the signal
// is found again in the recording by cross-correlation; its delay, on the stream clock, is one
// latency measurement. Runs with processing off and on (each noise suppressor), and prints the
// median, p95 and maximum beside the engine's own estimate, the drift control's state and the
// engine's share of a CPU core; long runs get a per-minute table.
//
//   nv_engine_latency_bench [--minutes N] [--ppm P] [--runs devices,off,murlane,rnnoise]
//
// --runs devices: the test devices timed against themselves, without the engine (see
// measure_devices; at most 1 minute); not among the runs unless asked for.
//
// --ppm P: the microphone runs P parts per million fast (slow when negative) against the cable:
// the signal goes to a pipe source of the sound server instead of the test microphone, written at
// (1 + P/1e6) times the cable's own rate, on the monotonic clock in even steps. The test server's
// sinks do not keep the monotonic clock's rate (one ran 774 ppm fast), so the cable's rate is
// fitted on the times of its recording as the run goes (the report prints it).
//
// The test microphone shares the cable's clock only on a server started with
// `tools/sound_server.sh start DIR one-clock`; on the usual layout it is a null sink of its own,
// which drifts against the cable's by up to about 150 ppm at times. The report says which.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/denoise/rnnoise.h"
#include "engine/src/lib.h"
#include "engine/tests/sound_streams.h"
#include "platform/core/log.h"

namespace {

using namespace nuvela;
using test::kRate;

constexpr size_t kWindow = kRate / 5;        // 200 ms of signal per measurement
constexpr size_t kStep = kRate / 2;          // one measurement every 500 ms
constexpr size_t kMaxLag = kRate * 2 / 5;    // delays up to 400 ms are searched
constexpr size_t kDecimate = 8;              // the coarse search runs at 6 kHz
constexpr double kWarmupSecs = 3.0;          // priming and the AGC's settling are left out
constexpr size_t kLead = kRate;              // silence before the signal

// ---- the signal --------------------------------------------------------------------------

struct Resonator {
  double a1 = 0, a2 = 0, gain = 0, y1 = 0, y2 = 0;
  void tune(double freq, double bandwidth) {
    const double r = std::exp(-std::numbers::pi * bandwidth / kRate);
    a1 = 2 * r * std::cos(2 * std::numbers::pi * freq / kRate);
    a2 = -r * r;
    gain = 1 - r;
  }
  double step(double x) {
    const double y = gain * x + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// Syllables of a voiced source (a glottal pulse train with a wandering pitch) through three
// formants that move from syllable to syllable, some hissed consonants, pauses of 30 to 150 ms.
std::vector<float> speech_like(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<float> out(n, 0.0f);
  Resonator f1, f2, f3, hiss;
  double phase = 0, pitch = 140, pitch_target = 140;
  size_t i = 0;
  while (i < n) {
    const size_t syllable = size_t((0.10 + 0.22 * u(rng)) * kRate);
    const size_t pause = size_t((0.03 + 0.12 * u(rng)) * kRate);
    const bool fricative = u(rng) < 0.3;
    const size_t consonant = fricative ? size_t((0.03 + 0.05 * u(rng)) * kRate) : 0;
    f1.tune(300 + 500 * u(rng), 90);
    f2.tune(900 + 1400 * u(rng), 120);
    f3.tune(2300 + 900 * u(rng), 180);
    hiss.tune(3000 + 2500 * u(rng), 1500);
    pitch_target = 90 + 140 * u(rng);
    const double level = 0.5 + 0.5 * u(rng);
    for (size_t k = 0; k < consonant && i < n; ++k, ++i) out[i] = float(0.08 * level * hiss.step(g(rng)) * 4);
    for (size_t k = 0; k < syllable && i < n; ++k, ++i) {
      pitch += (pitch_target - pitch) * 0.0005 + 0.02 * g(rng);
      phase += pitch / kRate;
      const double pulse = phase >= 1.0 ? 1.0 : 0.0;
      if (phase >= 1.0) phase -= 1.0;
      const double env = std::sin(std::numbers::pi * double(k) / double(syllable));
      const double v = f1.step(pulse) * 1.0 + f2.step(pulse) * 0.6 + f3.step(pulse) * 0.3;
      out[i] = float(level * env * v * 2.5);
    }
    for (size_t k = 0; k < pause && i < n; ++k, ++i) out[i] = float(0.001 * g(rng));
  }
  float peak = 0;
  for (float v : out) peak = std::max(peak, std::abs(v));
  if (peak > 0)
    for (float& v : out) v *= 0.35f / peak;
  return out;
}

// ---- the microphone off the cable's clock ------------------------------------------------

std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A pipe source of the sound server ("Bench-Pipe-Microphone") written by a thread of its own at
// 48 kHz × (1 + ppm/1e6) of the monotonic clock, then of the cable's clock (pace_by); notes when
// each chunk went in.
class PipeMicrophone {
 public:
  static constexpr const char* kName = "Bench-Pipe-Microphone";
  static constexpr size_t kChunk = 480;

  PipeMicrophone(double ppm, std::vector<float> signal, size_t lead)
      : signal_(std::move(signal)), lead_(lead), rate_(kRate * (1.0 + ppm * 1e-6)) {
    char dir[] = "/tmp/nv-latency-XXXXXX";
    if (!::mkdtemp(dir)) return;
    dir_ = dir;
    fifo_ = dir_ + "/mic";  // the module makes the pipe, and removes it when unloaded
    module_ = run_command("pactl load-module module-pipe-source source_name=nv_bench_pipe file=" + fifo_ +
                          " format=float32le rate=48000 channels=1 source_properties=device.description=Bench-Pipe-Microphone");
    if (module_.empty() || module_.find_first_not_of("0123456789") != std::string::npos) {
      std::printf("cannot load the pipe source: %s\n", module_.c_str());
      module_.clear();
      return;
    }
    fd_ = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
  }
  ~PipeMicrophone() {
    stop();
    if (fd_ >= 0) ::close(fd_);
    if (!module_.empty()) run_command("pactl unload-module " + module_);
    if (!fifo_.empty()) ::unlink(fifo_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  bool ok() const { return fd_ >= 0; }

  // Silence until start(), so that the engine's capture runs from its own start.
  void run_silence() {
    writer_ = std::thread([this] { write_loop(); });
  }
  void start() { started_ = true; }
  void stop() {
    quit_ = true;
    if (writer_.joinable()) writer_.join();
  }
  // Once `cable` has recorded a few seconds, the pipe is written at (1 + ppm/1e6) times the
  // cable's rate as fitted on its recording, instead of the monotonic clock's.
  void pace_by(test::Recorder* cable) { cable_ = cable; }
  bool done() const { return finished_.load(); }
  std::optional<int64_t> heard_at(size_t k) const {
    if (k / kChunk >= first_written_.size() || first_written_[k / kChunk] < 0) return std::nullopt;
    return first_written_[k / kChunk] + int64_t(double(k % kChunk) * 1e9 / rate_);  // within a chunk: close enough
  }

 private:
  void write_loop() {
    first_written_.assign(signal_.size() / kChunk + 1, -1);
    std::vector<float> chunk(kChunk);
    const int64_t start = monotonic_ns();
    size_t written = 0, pos = 0;
    size_t lead_left = lead_;
    int64_t due = start, rate_checked = start;
    double cable_factor = 1.0;  // the cable's clock against the monotonic clock
    while (!quit_) {
      // The cable's rate, as fitted so far on its recording, once a second; the writing keeps
      // to the monotonic clock at that rate times (1 + ppm), in even steps.
      test::Recorder* cable = cable_.load();
      if (cable && due - rate_checked >= 1'000'000'000) {
        rate_checked = due;
        if (std::optional<double> cable_ppm = cable->clock_ppm(); cable_ppm && cable->size() >= 5 * kRate)
          cable_factor = 1.0 + *cable_ppm * 1e-6;
      }
      timespec ts{time_t(due / 1'000'000'000), long(due % 1'000'000'000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      due += int64_t(double(kChunk) * 1e9 / (rate_ * cable_factor));
      bool signal_chunk = false;
      if (!started_ || lead_left > 0 || pos >= signal_.size()) {
        std::fill(chunk.begin(), chunk.end(), 0.0f);
        if (started_ && lead_left > 0) lead_left -= std::min(lead_left, kChunk);
        if (pos >= signal_.size()) finished_ = true;
      } else {
        const size_t n = std::min(kChunk, signal_.size() - pos);
        std::fill(chunk.begin(), chunk.end(), 0.0f);
        std::copy_n(signal_.begin() + long(pos), n, chunk.begin());
        signal_chunk = true;
      }
      const int64_t at = monotonic_ns();
      if (::write(fd_, chunk.data(), kChunk * sizeof(float)) != ssize_t(kChunk * sizeof(float))) break;
      if (signal_chunk) {
        first_written_[pos / kChunk] = at;
        pos += kChunk;
      }
      written += kChunk;
    }
  }

  std::atomic<test::Recorder*> cable_{nullptr};
  std::vector<float> signal_;
  size_t lead_;
  double rate_;
  std::string dir_, fifo_, module_;
  int fd_ = -1;
  std::thread writer_;
  std::atomic<bool> started_{false}, quit_{false}, finished_{false};
  std::vector<int64_t> first_written_;  // per chunk of the signal: when it went into the pipe
};

// ---- CPU share of the engine's threads ---------------------------------------------------

struct ThreadTimes {
  std::string name;
  uint64_t ticks = 0;
};

std::map<int, ThreadTimes> thread_times() {
  std::map<int, ThreadTimes> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int tid = std::atoi(e->d_name);
    FILE* f = std::fopen(("/proc/self/task/" + std::string(e->d_name) + "/stat").c_str(), "r");
    if (!f) continue;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    char* open = std::strchr(buf, '(');
    char* close = std::strrchr(buf, ')');
    if (!open || !close) continue;
    ThreadTimes t;
    t.name.assign(open + 1, close);
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    unsigned long long utime = 0, stime = 0;
    char* p = close + 2;
    for (int field = 3; field < 14 && p; ++field) p = std::strchr(p, ' ') ? std::strchr(p, ' ') + 1 : nullptr;
    if (!p || std::sscanf(p, "%llu %llu", &utime, &stime) != 2) continue;
    t.ticks = utime + stime;
    out[tid] = t;
  }
  ::closedir(d);
  return out;
}

// ---- the measurement ---------------------------------------------------------------------

struct Run {
  std::string label;
  bool processing = false;
  std::string backend;  // "murlane", "rnnoise"; empty: the program's choice
};

struct Sample {
  double at_s;  // position of the window in the signal
  double latency_ms;
};

struct Poll {
  double at_s;
  double estimate_ms;
  double drift_ppm;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// The recording index captured at stream-clock instant `ns`.
std::optional<size_t> index_at(const test::Recorder& rec, size_t size, int64_t ns) {
  size_t lo = 0, hi = size;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    std::optional<int64_t> t = rec.captured_at(mid);
    if (!t) lo = mid + 1;
    else if (*t < ns) lo = mid + 1;
    else hi = mid;
  }
  if (lo >= size) return std::nullopt;
  return lo;
}

std::vector<float> decimated(const float* p, size_t n) {
  std::vector<float> out(n / kDecimate);
  for (size_t i = 0; i < out.size(); ++i) {
    float s = 0;
    for (size_t k = 0; k < kDecimate; ++k) s += p[i * kDecimate + k];
    out[i] = s;
  }
  return out;
}

// The lag (samples) at which `rec` from `from` on best matches the window, and the normalised
// correlation there; a coarse search on 6 kHz sums, then a fine one around its peak.
std::pair<size_t, double> best_lag(const float* window, const std::vector<float>& rec, size_t from) {
  if (from + kMaxLag + kWindow > rec.size()) return {0, 0.0};
  const std::vector<float> w = decimated(window, kWindow);
  const std::vector<float> r = decimated(rec.data() + from, kMaxLag + kWindow);
  double ww = 0;
  for (float v : w) ww += double(v) * v;
  size_t coarse = 0;
  double coarse_score = -2;
  double rr = 0;
  for (size_t i = 0; i < w.size(); ++i) rr += double(r[i]) * r[i];
  for (size_t lag = 0; lag + w.size() <= r.size(); ++lag) {
    double dot = 0;
    for (size_t i = 0; i < w.size(); ++i) dot += double(w[i]) * r[lag + i];
    const double score = dot / std::sqrt(ww * rr + 1e-30);
    if (score > coarse_score) {
      coarse_score = score;
      coarse = lag;
    }
    if (lag + w.size() < r.size()) rr += double(r[lag + w.size()]) * r[lag + w.size()] - double(r[lag]) * r[lag];
  }
  double fw = 0;
  for (size_t i = 0; i < kWindow; ++i) fw += double(window[i]) * window[i];
  size_t best = 0;
  double best_score = -2;
  const size_t centre = coarse * kDecimate;
  for (size_t lag = centre > 2 * kDecimate ? centre - 2 * kDecimate : 0;
       lag <= centre + 2 * kDecimate && from + lag + kWindow <= rec.size(); ++lag) {
    double dot = 0, fr = 0;
    const float* p = rec.data() + from + lag;
    for (size_t i = 0; i < kWindow; ++i) {
      dot += double(window[i]) * p[i];
      fr += double(p[i]) * p[i];
    }
    const double score = dot / std::sqrt(fw * fr + 1e-30);
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return {from + best, best_score};
}

// Each window of the signal, found again in the recording: when it was heard (`heard_at` of its
// first sample) and when it was captured.
template <typename HeardAt>
std::vector<Sample> match_windows(const std::vector<float>& signal, HeardAt heard_at, const test::Recorder& recorder,
                                  size_t& unmatched) {
  const std::vector<float>& got = recorder.samples();
  std::vector<Sample> samples;
  for (size_t k = 0; k + kWindow <= signal.size(); k += kStep) {
    double energy = 0;
    for (size_t i = 0; i < kWindow; ++i) energy += double(signal[k + i]) * signal[k + i];
    if (energy / kWindow < 1e-4) continue;  // mostly a pause
    std::optional<int64_t> heard = heard_at(k);
    if (!heard) continue;
    std::optional<size_t> from = index_at(recorder, got.size(), *heard);
    if (!from) continue;
    auto [j, score] = best_lag(signal.data() + k, got, *from);
    std::optional<int64_t> at = recorder.captured_at(j);
    if (score < 0.5 || !at) {
      ++unmatched;
      continue;
    }
    samples.push_back({double(k) / kRate, double(*at - *heard) / 1e6});
  }
  return samples;
}

std::vector<double> steady_latencies(const std::vector<Sample>& samples) {
  std::vector<double> steady;
  for (const Sample& s : samples)
    if (s.at_s >= kWarmupSecs) steady.push_back(s.latency_ms);
  return steady;
}

// The test devices timed against themselves, without the engine: a signal played into each sink
// and recorded from its own capture side at the same time, whose true delay is nil. What each
// pair measures is what the devices' own timing reports add to a measurement (and, with the
// other sign, to the engine's estimate, which adds up the same devices' reports). Returns the sum
// of both pairs: what the measurement and the estimate differ by when both are right.
std::optional<double> measure_devices(double minutes) {
  const std::vector<float> signal = speech_like(size_t(minutes * 60.0 * kRate), 20261217);
  struct Pair {
    const char* sink;
    const char* source;
  };
  std::printf("\n== the test devices alone (no engine); %.1f min of signal\n", minutes);
  double sum = 0;
  for (const Pair pair : {Pair{"Virtual Mic Feed", "Test Microphone"}, Pair{"CABLE Input", "CABLE Output"}}) {
    std::optional<audio::Device> sink = test::find_device(pair.sink), source = test::find_device(pair.source);
    if (!sink || !source) {
      std::printf("the test sound server's devices are missing\n");
      return std::nullopt;
    }
    test::Recorder recorder(*source, signal.size() + kLead + 30 * kRate);
    test::Feed feed(*sink, signal, kLead);
    recorder.play();
    feed.play();
    while (!feed.done()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    feed.stop();
    recorder.stop();
    size_t unmatched = 0;
    const std::vector<double> steady =
        steady_latencies(match_windows(signal, [&](size_t k) { return feed.heard_at(k); }, recorder, unmatched));
    const double median = percentile(steady, 0.5);
    sum += median;
    std::printf("   \"%s\" to \"%s\": median %+.2f ms, p95 %+.2f, max %+.2f (%zu windows, %zu unmatched)\n", pair.sink,
                pair.source, median, percentile(steady, 0.95), percentile(steady, 1.0), steady.size(), unmatched);
  }
  std::printf("   both: %+.2f ms\n", sum);
  std::fflush(stdout);
  return sum;
}

struct Options {
  double minutes = 0.5;
  double ppm = 0.0;
  // From a devices run earlier in the same invocation (see measure_devices).
  std::optional<double> devices_offset_ms;
};

void measure(const Run& run, const Options& options) {
  const double minutes = options.minutes, ppm = options.ppm;
  if (run.backend == "rnnoise")
    replace_denoiser_factory_for_tests([] { return std::make_unique<denoise::RnnoiseDenoiser>(); });
  else
    replace_denoiser_factory_for_tests(nullptr);

  const size_t length = size_t(minutes * 60.0 * kRate);
  std::vector<float> signal = speech_like(length, 20261217);

  std::unique_ptr<PipeMicrophone> pipe;
  EngineConfig config{.enabled = run.processing};
  if (ppm != 0.0) {
    pipe = std::make_unique<PipeMicrophone>(ppm, signal, kLead);
    if (!pipe->ok()) {
      std::printf("%s: the pipe microphone could not be set up\n", run.label.c_str());
      return;
    }
    pipe->run_silence();
    config.input_device = PipeMicrophone::kName;
  }

  const std::map<int, ThreadTimes> before_start = thread_times();
  AudioEngine engine(config);
  if (Status s = engine.start(); !s.ok()) {
    std::printf("%s: engine start failed: %s\n", run.label.c_str(), s.error().chain().c_str());
    return;
  }
  std::set<int> engine_threads;
  for (const auto& [tid, t] : thread_times())
    if (!before_start.count(tid)) engine_threads.insert(tid);

  std::optional<audio::Device> cable_capture = test::find_device("CABLE Output");
  std::optional<audio::Device> feed_device = test::find_device("Virtual Mic Feed");
  if (!cable_capture || (!pipe && !feed_device)) {
    std::printf("the test sound server's devices are missing\n");
    return;
  }
  test::Recorder recorder(*cable_capture, length + kLead + 30 * kRate);
  std::unique_ptr<test::Feed> feed;
  recorder.play();
  if (pipe) {
    pipe->pace_by(&recorder);
    pipe->start();
  } else {
    feed = std::make_unique<test::Feed>(*feed_device, signal, kLead);
    feed->play();
  }

  const std::map<int, ThreadTimes> cpu_start = thread_times();
  const auto wall_start = std::chrono::steady_clock::now();
  std::vector<Poll> polls;
  double switch_on_s = -1;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() -
                     double(kLead) / kRate;
    const double drift = double(engine.metrics()->drift_ppm.load());
    if (drift != 0.0 && switch_on_s < 0) switch_on_s = t;
    polls.push_back({t, double(engine.metrics()->estimated_latency_us.load()) / 1000.0, drift});
    if (pipe ? pipe->done() : feed->done()) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::map<int, ThreadTimes> cpu_end = thread_times();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const MetricsValues counters = engine.metrics()->snapshot();
  if (feed) feed->stop();
  recorder.stop();
  if (pipe) pipe->stop();
  engine.stop();

  size_t unmatched = 0;
  const std::vector<Sample> samples = match_windows(
      signal, [&](size_t k) { return pipe ? pipe->heard_at(k) : feed->heard_at(k); }, recorder, unmatched);
  const std::vector<double> steady = steady_latencies(samples);
  std::vector<double> estimates;
  for (const Poll& p : polls)
    if (p.at_s >= kWarmupSecs) estimates.push_back(p.estimate_ms);
  const double median = percentile(steady, 0.5), est = percentile(estimates, 0.5);

  double engine_ticks = 0;
  std::map<std::string, double> per_name;
  for (int tid : engine_threads) {
    if (!cpu_end.count(tid)) continue;
    const double d = double(cpu_end.at(tid).ticks - (cpu_start.count(tid) ? cpu_start.at(tid).ticks : 0));
    engine_ticks += d;
    per_name[cpu_end.at(tid).name] += d;
  }
  const double hz = double(sysconf(_SC_CLK_TCK));

  const bool one_clock = test::find_device("One clock").has_value();
  const std::string microphone =
      ppm != 0.0 ? std::to_string(int(ppm)) + " ppm off the cable's clock (pipe source)"
      : one_clock ? "on the cable's clock (test microphone, one-clock layout)"
                  : "on a null sink of its own (test microphone; not quite the cable's clock)";
  std::printf("\n== %s; microphone %s; %.1f min of signal\n", run.label.c_str(), microphone.c_str(), minutes);
  if (std::optional<double> cable_ppm = recorder.clock_ppm())
    std::printf("   the cable's clock against the monotonic clock: %+.0f ppm (from the times of its recording)\n",
                *cable_ppm);
  std::printf("   measured: median %.1f ms, p95 %.1f, max %.1f (%zu windows, %zu unmatched); engine estimate %.1f ms "
              "(estimate - measured %+.1f)\n",
              median, percentile(steady, 0.95), percentile(steady, 1.0), steady.size(), unmatched, est, est - median);
  // The measurement times the signal by the feed's and the cable recording's reports, the estimate
  // by the microphone's and the cable's: with the devices' own offsets taken out, both rest on
  // the same reports.
  if (options.devices_offset_ms && !pipe)
    std::printf("   estimate - measured, the devices' own offsets (%+.1f ms) taken out: %+.1f\n",
                *options.devices_offset_ms, est - (median - *options.devices_offset_ms));
  std::printf("   drift control: %s; correction at the end %.0f ppm; trims %llu; underruns %llu; input overruns %llu; "
              "dropped %llu\n",
              switch_on_s < 0 ? "never switched on" : ("switched on at " + std::to_string(switch_on_s).substr(0, 5) + " s").c_str(),
              double(counters.drift_ppm), (unsigned long long)counters.latency_trims,
              (unsigned long long)counters.output_underruns, (unsigned long long)counters.input_overruns,
              (unsigned long long)counters.dropped_frames);
  std::printf("   engine threads: %.1f %% of a core over %.0f s (", 100.0 * engine_ticks / hz / wall, wall);
  bool first = true;
  for (const auto& [name, ticks] : per_name) {
    std::printf("%s%s %.1f", first ? "" : ", ", name.c_str(), 100.0 * ticks / hz / wall);
    first = false;
  }
  std::printf(")\n");

  if (minutes >= 2.0) {
    std::printf("   minute  median    p95    max  estimate  correction(ppm)\n");
    for (size_t m = 0; double(m) < minutes; ++m) {
      std::vector<double> lat, est_m;
      double drift_end = 0;
      for (const Sample& s : samples)
        if (size_t(s.at_s / 60.0) == m) lat.push_back(s.latency_ms);
      for (const Poll& p : polls)
        if (p.at_s >= 0 && size_t(p.at_s / 60.0) == m) {
          est_m.push_back(p.estimate_ms);
          drift_end = p.drift_ppm;
        }
      std::printf("   %6zu  %6.1f %6.1f %6.1f  %8.1f  %8.0f\n", m + 1, percentile(lat, 0.5), percentile(lat, 0.95),
                  percentile(lat, 1.0), percentile(est_m, 0.5), drift_end);
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("PULSE_SERVER")) {
    std::printf("PULSE_SERVER is not set: start tools/sound_server.sh and point PULSE_SERVER at it\n");
    return 0;
  }
  (void)nuvela::log::install_from_env();
  Options options;
  std::string runs = "off,murlane,rnnoise";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--minutes") options.minutes = std::max(0.1, std::atof(v.c_str()));
    else if (a == "--ppm") options.ppm = std::atof(v.c_str());
    else if (a == "--runs") runs = v;
    else {
      std::printf("usage: %s [--minutes N] [--ppm P] [--runs devices,off,murlane,rnnoise]\n", argv[0]);
      return 2;
    }
  }
  for (const std::string name : {"devices", "off", "murlane", "rnnoise"}) {
    if (("," + runs + ",").find("," + name + ",") == std::string::npos) continue;
    if (name == "devices") options.devices_offset_ms = measure_devices(std::min(options.minutes, 1.0));
    else if (name == "off") measure({"processing off", false, ""}, options);
    else if (name == "murlane") measure({"processing on, Murlane", true, "murlane"}, options);
    else measure({"processing on, RNNoise", true, "rnnoise"}, options);
  }
  return 0;
}
