#pragma once
// The audio device I/O layer: devices of both directions, their default configurations, and
// input and output streams whose callbacks run on threads of the layer. A Host is one backend
// (the sound server, or the fake used by tests); a Device is a handle on one endpoint of it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace nuvela::audio {

// Sample formats a device can report, in this order.
enum class SampleFormat : uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8" ... "F64".
std::string_view sample_format_name(SampleFormat format);
// Bytes of one sample.
size_t sample_format_size(SampleFormat format);

// The sample type a stream is built for, from its C++ type.
template <typename T>
constexpr SampleFormat sample_format_of();
template <>
constexpr SampleFormat sample_format_of<int16_t>() { return SampleFormat::I16; }
template <>
constexpr SampleFormat sample_format_of<int32_t>() { return SampleFormat::I32; }
template <>
constexpr SampleFormat sample_format_of<uint16_t>() { return SampleFormat::U16; }
template <>
constexpr SampleFormat sample_format_of<float>() { return SampleFormat::F32; }

// Calls f.template operator()<T>() with the C++ sample type of a format that streams are built
// for (I16, I32, U16, F32) and returns its result; none for the other formats.
template <typename F>
auto visit_stream_format(SampleFormat format, F&& f) -> std::optional<decltype(f.template operator()<float>())> {
  switch (format) {
    case SampleFormat::I16: return f.template operator()<int16_t>();
    case SampleFormat::I32: return f.template operator()<int32_t>();
    case SampleFormat::U16: return f.template operator()<uint16_t>();
    case SampleFormat::F32: return f.template operator()<float>();
    default: return std::nullopt;
  }
}

struct BufferSizeRange {
  uint32_t min = 0;
  uint32_t max = 0;
  bool operator==(const BufferSizeRange&) const = default;
};

// A device's default stream configuration.
struct DeviceConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  std::optional<BufferSizeRange> buffer_size;  // none: the layer gives no range
  SampleFormat sample_format = SampleFormat::F32;
  bool operator==(const DeviceConfig&) const = default;
};

// What a stream is built with; the buffer size is always the device's default.
struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  bool operator==(const StreamConfig&) const = default;
};

// An instant of the stream clock (monotonic): whole seconds and nanoseconds.
struct StreamInstant {
  int64_t secs = 0;
  uint32_t nanos = 0;
  auto operator<=>(const StreamInstant&) const = default;
};

// Nanoseconds from `from` to `to`; none when `to` is earlier or the difference overflows.
std::optional<uint64_t> nanos_between(StreamInstant from, StreamInstant to);
StreamInstant stream_clock_now();

struct InputCallbackInfo {
  StreamInstant callback;  // when the callback was invoked
  StreamInstant capture;   // when the buffer's first frame was captured
};

struct OutputCallbackInfo {
  StreamInstant callback;  // when the callback was invoked
  StreamInstant playback;  // when the buffer's first frame will be heard
};

struct StreamError {
  enum class Kind : uint8_t { DeviceNotAvailable, BackendSpecific };
  Kind kind = Kind::BackendSpecific;
  std::string description;  // the backend's text (backend errors only)

  static StreamError device_not_available() { return {Kind::DeviceNotAvailable, {}}; }
  static StreamError backend(std::string text) { return {Kind::BackendSpecific, std::move(text)}; }
  // "device not available", or "A backend-specific error has occurred: " + description.
  std::string text() const;
};

// Untyped data callbacks: `samples` interleaved values of the stream's sample format.
using RawInputCallback = std::function<void(const void* data, size_t samples, const InputCallbackInfo&)>;
using RawOutputCallback = std::function<void(void* data, size_t samples, const OutputCallbackInfo&)>;
using ErrorCallback = std::function<void(const StreamError&)>;

template <typename T>
using InputCallback = std::function<void(std::span<const T>, const InputCallbackInfo&)>;
template <typename T>
using OutputCallback = std::function<void(std::span<T>, const OutputCallbackInfo&)>;

// A built stream. It starts paused; play() starts it. Destroying it stops it synchronously: no
// callback runs once the destructor has returned. Never destroy a stream from its own callback.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Status play() = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

// What a backend implements for one endpoint.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  virtual Result<std::string> name() const = 0;
  // Fails for a device of the other direction.
  virtual Result<DeviceConfig> default_input_config() const = 0;
  virtual Result<DeviceConfig> default_output_config() const = 0;
  virtual Result<StreamPtr> build_input_stream_raw(const StreamConfig& config, SampleFormat format,
                                                   RawInputCallback data, ErrorCallback error) const = 0;
  virtual Result<StreamPtr> build_output_stream_raw(const StreamConfig& config, SampleFormat format,
                                                    RawOutputCallback data, ErrorCallback error) const = 0;
};

// A handle on one endpoint; copies share it.
class Device {
 public:
  explicit Device(std::shared_ptr<const DeviceBackend> backend) : backend_(std::move(backend)) {}

  // The user-visible name, UTF-8.
  Result<std::string> name() const { return backend_->name(); }
  Result<DeviceConfig> default_input_config() const { return backend_->default_input_config(); }
  Result<DeviceConfig> default_output_config() const { return backend_->default_output_config(); }

  template <typename T>
  Result<StreamPtr> build_input_stream(const StreamConfig& config, InputCallback<T> data,
                                       ErrorCallback error) const {
    return backend_->build_input_stream_raw(
        config, sample_format_of<T>(),
        [data = std::move(data)](const void* p, size_t n, const InputCallbackInfo& info) {
          data(std::span<const T>(static_cast<const T*>(p), n), info);
        },
        std::move(error));
  }

  template <typename T>
  Result<StreamPtr> build_output_stream(const StreamConfig& config, OutputCallback<T> data,
                                        ErrorCallback error) const {
    return backend_->build_output_stream_raw(
        config, sample_format_of<T>(),
        [data = std::move(data)](void* p, size_t n, const OutputCallbackInfo& info) {
          data(std::span<T>(static_cast<T*>(p), n), info);
        },
        std::move(error));
  }

  const DeviceBackend& backend() const { return *backend_; }

 private:
  std::shared_ptr<const DeviceBackend> backend_;
};

// One backend's view of the system's devices.
class Host {
 public:
  virtual ~Host() = default;
  // The active endpoints of both directions, in the backend's order.
  virtual Result<std::vector<Device>> devices() = 0;
  virtual std::optional<Device> default_input_device() = 0;
  virtual std::optional<Device> default_output_device() = 0;

  // The devices that report an input (output) configuration; one whose query fails is left out.
  Result<std::vector<Device>> input_devices();
  Result<std::vector<Device>> output_devices();
};

// The process-wide host: the sound server's, unless a test replaced it.
std::shared_ptr<Host> default_host();
// Puts `host` in place of the default one; nullptr gives the sound server's back.
void replace_host_for_tests(std::shared_ptr<Host> host);

}  // namespace nuvela::audio
