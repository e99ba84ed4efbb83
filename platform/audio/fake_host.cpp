/*
 * Simulates audio devices whose streams run only when a test drives them. Building a stream
 * creates one FakeStream with two owners: the registry, through which the test finds and drives
 * it, and a FakeStreamHandle, which the code under test holds as its Stream. Driving checks the
 * state, runs the callback and advances the simulated clock, all under the stream's mutex.
 * Dropping the handle takes the same mutex, so it waits for a running callback and leaves the
 * stream inert but still readable by the test.
 */
#include "platform/audio/fake_host.h"

#include <chrono>

namespace nuvela::audio {

StreamInstant FakeStream::clock() const {
  std::lock_guard lock(mutex_);
  return {int64_t(clock_nanos_ / 1'000'000'000ull), uint32_t(clock_nanos_ % 1'000'000'000ull)};
}

void FakeStream::advance_clock(uint64_t nanos) {
  std::lock_guard lock(mutex_);
  clock_nanos_ += nanos;
}

namespace {
StreamInstant at(uint64_t nanos) {
  return {int64_t(nanos / 1'000'000'000ull), uint32_t(nanos % 1'000'000'000ull)};
}
uint64_t duration_nanos(size_t samples, const StreamConfig& c) {
  // A configuration without channels or rate yields no duration instead of a division by zero.
  // Otherwise 960 samples in 2 channels at 48000 Hz are 480 frames, or 10000000 ns.
  if (c.channels == 0 || c.sample_rate == 0) return 0;
  return uint64_t(samples / c.channels) * 1'000'000'000ull / c.sample_rate;
}
}  // namespace

bool FakeStream::drive_input(const void* data, size_t samples) {
  // Held through the callback, and not recursive: a callback that calls clock(), advance_clock()
  // or a drive method on its own stream would deadlock.
  std::lock_guard lock(mutex_);
  if (output_ || !playing_ || dropped_ || !input_) return false;
  const int64_t latency_ns = latency_us_.load() * 1000;
  // The subtraction is signed. With the clock at 1000 s and a latency of 5000 us, the capture
  // instant is 999 s and 995000000 ns.
  InputCallbackInfo info{at(clock_nanos_), at(uint64_t(int64_t(clock_nanos_) - latency_ns))};
  input_(data, samples, info);
  clock_nanos_ += duration_nanos(samples, config_);
  return true;
}

bool FakeStream::drive_output(void* data, size_t samples) {
  std::lock_guard lock(mutex_);
  if (!output_ || !playing_ || dropped_ || !output_cb_) return false;
  const int64_t latency_ns = latency_us_.load() * 1000;
  OutputCallbackInfo info{at(clock_nanos_), at(uint64_t(int64_t(clock_nanos_) + latency_ns))};
  output_cb_(data, samples, info);
  // Moved only after the callback, so the callback sees the instant at which its buffer begins,
  // and the next one starts a buffer's duration later.
  clock_nanos_ += duration_nanos(samples, config_);
  return true;
}

bool FakeStream::fail(const StreamError& error) {
  std::lock_guard lock(mutex_);
  // Does not look at playing_, so an error can also be delivered to a stream that was built but
  // never played.
  if (dropped_ || !error_) return false;
  error_(error);
  return true;
}

void FakeStream::start_pacer(size_t period_frames, double clock_ratio,
                             std::function<void(void* data, size_t bytes)> io) {
  // Joins an earlier pacer first, since assigning to a std::thread that is still joinable
  // terminates the process. The flag is cleared afterwards because stop_pacer() sets it.
  stop_pacer();
  pacer_stop_ = false;
  pacer_ = std::thread([this, period_frames, clock_ratio, io = std::move(io)] {
    run_pacer(period_frames, clock_ratio, io);
  });
}

void FakeStream::run_pacer(size_t period_frames, double clock_ratio, std::function<void(void*, size_t)> io) {
  const size_t samples = period_frames * config_.channels;
  std::vector<unsigned char> buffer(samples * sample_format_size(format_));
  // Real seconds per period, so clock_ratio and the sample rate must not be zero. 480 frames at
  // 48000 Hz take 10 ms at ratio 1.0 and 5 ms at ratio 2.0.
  const double period_s = double(period_frames) / double(config_.sample_rate) / clock_ratio;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t k = 1; !pacer_stop_ && !dropped_; ++k) {
    // Each deadline is computed from the start time, so late wakeups do not add up to drift; after
    // a delay the overdue periods run back to back. With k starting at 1, the first buffer comes
    // one period after the start.
    std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(period_s * double(k))));
    if (output_) {
      // The consumer gets the buffer only if the callback really ran, so a paused stream delivers
      // nothing.
      if (drive_output(buffer.data(), samples) && io) io(buffer.data(), buffer.size());
    } else {
      // The source is asked for data even when drive_input() then refuses it, so it keeps
      // advancing while the stream is paused.
      if (io) io(buffer.data(), buffer.size());
      drive_input(buffer.data(), samples);
    }
  }
}

void FakeStream::stop_pacer() {
  pacer_stop_ = true;
  // The thread reads the flag only between periods, so this can block for about one period, and
  // one more buffer may be driven before it returns. It must not be called from the pacer thread,
  // which cannot join itself.
  if (pacer_.joinable()) pacer_.join();
}

// Needed even after the handle has stopped the pacer: a test may start another one later, and
// destroying a joinable std::thread terminates the process.
FakeStream::~FakeStream() { stop_pacer(); }

// What the code under test owns: dropping it stops the stream for good.
class FakeStreamHandle final : public Stream {
 public:
  FakeStreamHandle(std::shared_ptr<FakeStream> s, bool refuse_play) : s_(std::move(s)), refuse_play_(refuse_play) {}
  ~FakeStreamHandle() override {
    // Must come before the lock: the pacer takes mutex_ to drive a buffer, so joining it with the
    // mutex held could deadlock.
    s_->stop_pacer();
    std::lock_guard lock(s_->mutex_);
    s_->dropped_ = true;
    s_->playing_ = false;
    // Releases whatever the callbacks captured now, because the registry keeps the FakeStream
    // itself alive.
    s_->input_ = nullptr;
    s_->output_cb_ = nullptr;
    s_->error_ = nullptr;
  }
  Status play() override {
    if (refuse_play_) return Error("the fake device refuses to play");
    s_->playing_ = true;
    return {};
  }

 private:
  std::shared_ptr<FakeStream> s_;
  bool refuse_play_;
};

class FakeHost::FakeDevice final : public DeviceBackend {
 public:
  FakeDevice(std::shared_ptr<FakeDeviceSetup> setup, std::shared_ptr<Registry> registry)
      : setup_(std::move(setup)), registry_(std::move(registry)) {}

  Result<std::string> name() const override {
    if (!setup_->name) return Error("the fake device's name cannot be read");
    return *setup_->name;
  }
  Result<DeviceConfig> default_input_config() const override {
    if (!setup_->input_config) return Error("the fake device has no input configuration");
    return *setup_->input_config;
  }
  Result<DeviceConfig> default_output_config() const override {
    if (!setup_->output_config) return Error("the fake device has no output configuration");
    return *setup_->output_config;
  }
  Result<StreamPtr> build_input_stream_raw(const StreamConfig& config, SampleFormat format,
                                           RawInputCallback data, ErrorCallback error) const override {
    return build(false, config, format, std::move(data), nullptr, std::move(error));
  }
  Result<StreamPtr> build_output_stream_raw(const StreamConfig& config, SampleFormat format,
                                            RawOutputCallback data, ErrorCallback error) const override {
    return build(true, config, format, nullptr, std::move(data), std::move(error));
  }

 private:
  Result<StreamPtr> build(bool output, const StreamConfig& config, SampleFormat format, RawInputCallback in,
                          RawOutputCallback out, ErrorCallback error) const {
    // Refused before anything is registered, so a failed build does not appear in streams().
    if (setup_->refuse_build) return Error("the fake device refuses the stream");
    auto s = std::make_shared<FakeStream>();
    s->output_ = output;
    s->format_ = format;
    s->config_ = config;
    s->input_ = std::move(in);
    s->output_cb_ = std::move(out);
    s->error_ = std::move(error);
    {
      std::lock_guard lock(registry_->mutex);
      // Entries are not removed when a stream is dropped, which lets a test inspect it afterwards.
      // Devices share the registry, so they can still build streams once the host is gone.
      registry_->streams.push_back(s);
    }
    return StreamPtr(std::make_unique<FakeStreamHandle>(s, setup_->refuse_play));
  }

  std::shared_ptr<FakeDeviceSetup> setup_;
  std::shared_ptr<Registry> registry_;
};

size_t FakeHost::add(FakeDeviceSetup setup) {
  std::lock_guard lock(mutex_);
  setups_.push_back(std::make_shared<FakeDeviceSetup>(std::move(setup)));
  // Setups are only ever appended, so a returned index keeps naming the same device.
  return setups_.size() - 1;
}

void FakeHost::set_default_input(std::optional<size_t> index) {
  std::lock_guard lock(mutex_);
  default_input_ = index;
}

void FakeHost::set_default_output(std::optional<size_t> index) {
  std::lock_guard lock(mutex_);
  default_output_ = index;
}

Result<std::vector<Device>> FakeHost::devices() {
  // Affects this call only; the default device queries do not look at the flag.
  if (fail_enumeration_) return Error("the fake host cannot enumerate");
  std::lock_guard lock(mutex_);
  std::vector<Device> out;
  for (const auto& setup : setups_) out.emplace_back(std::make_shared<FakeDevice>(setup, registry_));
  return out;
}

std::optional<Device> FakeHost::device_at(std::optional<size_t> index) {
  std::lock_guard lock(mutex_);
  if (!index || *index >= setups_.size()) return std::nullopt;
  return Device(std::make_shared<FakeDevice>(setups_[*index], registry_));
}

std::optional<Device> FakeHost::default_input_device() { return device_at(default_input_); }
std::optional<Device> FakeHost::default_output_device() { return device_at(default_output_); }

std::vector<std::shared_ptr<FakeStream>> FakeHost::streams() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->streams;
}

std::shared_ptr<FakeStream> FakeHost::last_stream() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->streams.empty() ? nullptr : registry_->streams.back();
}

}  // namespace nuvela::audio
