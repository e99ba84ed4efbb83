#pragma once
// A device layer for tests: devices with any name, configuration or failure, and streams that
// run only when driven, on a simulated stream clock. A test either calls the callbacks itself
// (exact buffer sizes, overruns, stalls: simply stop calling) or lets a pacer thread call them
// every period of real time, its device clock off by a chosen ratio.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/device.h"

namespace nuvela::audio {

struct FakeDeviceSetup {
  std::optional<std::string> name;           // none: reading the name fails
  std::optional<DeviceConfig> input_config;  // none: an input configuration query fails
  std::optional<DeviceConfig> output_config;
  bool refuse_build = false;  // building a stream on it fails
  bool refuse_play = false;   // playing a stream on it fails

  static FakeDeviceSetup input(std::string name, DeviceConfig config = {1, 48000, std::nullopt, SampleFormat::F32}) {
    return {std::move(name), config, std::nullopt};
  }
  static FakeDeviceSetup output(std::string name, DeviceConfig config = {2, 48000, std::nullopt, SampleFormat::F32}) {
    return {std::move(name), std::nullopt, config};
  }
};

// The test's side of one built stream. Calls after the stream was dropped, or while it is not
// playing, run no callback and return false.
class FakeStream {
 public:
  bool output() const { return output_; }
  SampleFormat format() const { return format_; }
  StreamConfig config() const { return config_; }
  bool playing() const { return playing_.load(); }
  bool dropped() const { return dropped_.load(); }

  // The simulated stream clock: starts at 1000 s, moves only when told (or per driven buffer).
  StreamInstant clock() const;
  void advance_clock(uint64_t nanos);
  // Latency reported through the callback instants (capture before, playback after the call).
  void set_latency_us(int64_t us) { latency_us_.store(us); }

  // Runs the input callback on `samples` interleaved values, then moves the clock on by their
  // duration.
  bool drive_input(const void* data, size_t samples);
  template <typename T>
  bool drive_input(std::span<const T> samples) { return drive_input(samples.data(), samples.size()); }
  // Runs the output callback to fill `samples` values, then moves the clock on.
  bool drive_output(void* data, size_t samples);
  template <typename T>
  bool drive_output(std::span<T> samples) { return drive_output(samples.data(), samples.size()); }
  // Runs the error callback.
  bool fail(const StreamError& error);

  // Calls the data callback from a thread of its own every `period_frames` frames of device
  // time, the device clock running `clock_ratio` times as fast as real time. Input data comes
  // from `fill` (called with the buffer to fill, in bytes); output data goes to `take`.
  void start_pacer(size_t period_frames, double clock_ratio,
                   std::function<void(void* data, size_t bytes)> io);
  void stop_pacer();

  ~FakeStream();

 private:
  friend class FakeHost;
  friend class FakeStreamHandle;
  void run_pacer(size_t period_frames, double clock_ratio, std::function<void(void*, size_t)> io);
  bool output_ = false;
  SampleFormat format_ = SampleFormat::F32;
  StreamConfig config_;
  RawInputCallback input_;
  RawOutputCallback output_cb_;
  ErrorCallback error_;
  std::atomic<bool> playing_{false};
  std::atomic<bool> dropped_{false};
  std::atomic<int64_t> latency_us_{0};
  mutable std::mutex mutex_;  // held while a callback runs; drop waits for it
  uint64_t clock_nanos_ = 1000ull * 1'000'000'000ull;
  std::thread pacer_;
  std::atomic<bool> pacer_stop_{false};
};

class FakeHost final : public Host {
 public:
  // Returns the device's index in the enumeration order.
  size_t add(FakeDeviceSetup setup);
  void set_default_input(std::optional<size_t> index);
  void set_default_output(std::optional<size_t> index);
  // Makes every enumeration fail.
  void fail_enumeration(bool fail) { fail_enumeration_ = fail; }

  Result<std::vector<Device>> devices() override;
  std::optional<Device> default_input_device() override;
  std::optional<Device> default_output_device() override;

  // Every stream built so far, oldest first.
  std::vector<std::shared_ptr<FakeStream>> streams() const;
  std::shared_ptr<FakeStream> last_stream() const;

 private:
  class FakeDevice;
  std::optional<Device> device_at(std::optional<size_t> index);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeDeviceSetup>> setups_;
  std::optional<size_t> default_input_;
  std::optional<size_t> default_output_;
  std::atomic<bool> fail_enumeration_{false};
  struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeStream>> streams;
  };
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace nuvela::audio
