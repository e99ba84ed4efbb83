#include "platform/audio/pulse_stream.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/audio/pulse_connection.h"

namespace nuvela::audio {
namespace {

std::optional<pa_sample_format_t> server_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    // The server has no unsigned 16-bit samples: the stream carries signed ones and flips the
    // top bit of every sample on the way.
    case SampleFormat::U16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

void flip_top_bits(uint16_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] ^= 0x8000u;
}

// Stream latency in microseconds; negative when the data lies ahead of the clock (capture).
std::optional<int64_t> stream_latency(pa_stream* s) {
  pa_usec_t usec = 0;
  int negative = 0;
  if (pa_stream_get_latency(s, &usec, &negative) < 0) return std::nullopt;
  return negative ? -int64_t(usec) : int64_t(usec);
}

StreamInstant shifted(StreamInstant t, int64_t usec) {
  int64_t nanos = int64_t(t.nanos) + (usec % 1'000'000) * 1000;
  int64_t secs = t.secs + usec / 1'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  } else if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    secs += 1;
  }
  return {secs, uint32_t(nanos)};
}

StreamError error_from_code(int code) {
  // The device was removed (its module unloaded, the card gone) or never existed.
  if (code == PA_ERR_KILLED || code == PA_ERR_NOENTITY) return StreamError::device_not_available();
  return StreamError::backend(pa_strerror(code));
}

class PulseStream final : public Stream {
 public:
  PulseStream(std::shared_ptr<PulseConnection> c, RawInputCallback in, RawOutputCallback out,
              ErrorCallback err, size_t frame_bytes, size_t sample_bytes, bool flip)
      : conn_(std::move(c)),
        input_(std::move(in)),
        output_(std::move(out)),
        error_(std::move(err)),
        frame_bytes_(frame_bytes),
        sample_bytes_(sample_bytes),
        flip_(flip) {}

  ~PulseStream() override {
    // Callbacks that start from now on return at once, so a callback thread that is behind
    // cannot keep the loop's lock from us.
    closing_ = true;
    {
      PulseConnection::Lock lock(*conn_);
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    conn_.reset();  // stops and joins the callback thread
  }

  Status connect(const PulseEndpointName& endpoint, const pa_sample_spec& sample_spec, uint16_t channels) {
    rate_ = std::max<uint32_t>(sample_spec.rate, 1);
    // Every data callback carries exactly one period: 10 ms for capture, 5 ms for playback.
    // Steady sizes keep the engine's fill target and its estimate still; playback's shorter
    // period keeps the audio queued ahead of the device, and so the latency, small.
    period_bytes_ = size_t(std::max<uint32_t>(output_ ? rate_ / 200 : rate_ / 100, 1)) * frame_bytes_;
    scratch_.resize((period_bytes_ + 7) / 8);
    PulseConnection::Lock lock(*conn_);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(conn_->context(), output_ ? "NUVELA playback" : "NUVELA capture", &sample_spec, &map);
    if (!stream_) return Error(conn_->error_text());
    pa_stream_set_state_callback(stream_, on_state, this);
    if (input_) pa_stream_set_read_callback(stream_, on_read, this);
    if (output_) pa_stream_set_write_callback(stream_, on_write, this);

    // Small server buffers: requests of one period instead of the server's default of seconds.
    // Playback has no pre-buffer: after an underflow the server keeps its clock running and
    // drops what comes too late. With a pre-buffer it would stop until the buffer is full again,
    // and the silence it inserts would stay in the latency for good (the ring ahead of it, which
    // nothing else drains on one clock, grows by as much).
    const uint32_t period = uint32_t(period_bytes_);
    const uint32_t any = uint32_t(-1);
    const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                         PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                         PA_STREAM_DONT_MOVE);
    int rc;
    if (output_) {
      pa_buffer_attr attr{any, 3 * period, 0, period, any};
      rc = pa_stream_connect_playback(stream_, endpoint.server_name.c_str(), &attr, flags, nullptr, nullptr);
    } else {
      pa_buffer_attr attr{any, any, any, any, period};
      rc = pa_stream_connect_record(stream_, endpoint.server_name.c_str(), &attr, flags);
    }
    if (rc < 0) return Error(conn_->error_text());
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return Error(conn_->error_text());
      conn_->wait();
    }
    built_ = true;
    return {};
  }

  Status play() override {
    PulseConnection::Lock lock(*conn_);
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return Error("the stream has failed");
    cork_ok_ = false;
    pa_operation* op = pa_stream_cork(stream_, 0, on_success, this);
    if (!op) return Error(conn_->error_text());
    conn_->wait_for(op);
    if (!cork_ok_) return Error("cannot start the stream", Error(conn_->error_text()));
    playing_ = true;
    // Requests that came while the stream was corked were left unanswered; answer them now on
    // the stream's own thread.
    if (output_) pa_mainloop_api_once(conn_->loop().api(), on_kick, this);
    return {};
  }

 private:

  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    self->conn_->signal();
    if (pa_stream_get_state(s) != PA_STREAM_FAILED || !self->built_ || self->failed_) return;
    self->failed_ = true;
    if (self->error_) self->error_(error_from_code(pa_context_errno(pa_stream_get_context(s))));
  }

  static void on_success(pa_stream*, int success, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    self->cork_ok_ = success != 0;
    self->conn_->signal();
  }

  static void on_kick(pa_mainloop_api*, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (!self->stream_) return;
    size_t n = pa_stream_writable_size(self->stream_);
    if (n != size_t(-1) && n > 0) on_write(self->stream_, n, self);
  }

  // Takes what is readable now (not what arrives meanwhile, so the loop's lock is released
  // between reads) and hands it on in whole periods, one callback each; a part period waits in
  // the scratch for the next read. Sources that hand on their audio in pieces of a few frames so
  // still give the callback 10 ms at a time, as a device with 10 ms periods would.
  static void on_read(pa_stream* s, size_t readable, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (self->closing_) return;
    size_t budget = readable;  // what is readable now: asking again would cost another library call
    if (self->filled_ + budget < self->period_bytes_) {
      self->rest();
      return;
    }
    InputCallbackInfo info;
    info.callback = stream_clock_now();
    // The latency reaches back to the oldest unread frame; the part period held here is older.
    std::optional<int64_t> latency = stream_latency(s);
    const int64_t held_us = int64_t(self->filled_ / self->frame_bytes_) * 1'000'000 / self->rate_;
    info.capture = shifted(info.callback, -(latency.value_or(0) + held_us));
    auto* scratch = reinterpret_cast<unsigned char*>(self->scratch_.data());
    while (budget > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      budget -= std::min(budget, bytes);
      // No data with a size is a hole in the recording: skipped.
      for (auto* p = static_cast<const unsigned char*>(data); p && self->playing_ && bytes > 0;) {
        const size_t n = std::min(bytes, self->period_bytes_ - self->filled_);
        std::memcpy(scratch + self->filled_, p, n);
        self->filled_ += n;
        p += n;
        bytes -= n;
        if (self->filled_ == self->period_bytes_) {
          self->deliver(info);
          self->filled_ = 0;
        }
      }
      pa_stream_drop(s);
    }
    self->expect_period();
    self->rest();
  }

  // Sources that send their audio in small pieces (monitors of virtual sinks: 2.5 ms) would wake
  // the loop once a piece. What is missing of a period after a read comes in real time, so the
  // loop need not wait for the server again until shortly before the period should be complete,
  // and then finds its pieces all there at once. The margin covers a piece that comes early:
  // a period is then taken no later than without the rest.
  void expect_period() {
    constexpr int64_t kMarginUs = 1500;
    const int64_t missing_us = int64_t((period_bytes_ - filled_) / frame_bytes_) * 1'000'000 / rate_;
    rest_until_ = std::chrono::steady_clock::now() + std::chrono::microseconds(missing_us - kMarginUs);
  }
  void rest() {
    if (std::chrono::steady_clock::now() < rest_until_) conn_->loop().hold_off(rest_until_);
  }

  void deliver(InputCallbackInfo& info) {
    const size_t samples = period_bytes_ / sample_bytes_;
    if (flip_) flip_top_bits(reinterpret_cast<uint16_t*>(scratch_.data()), samples);
    input_(scratch_.data(), samples, info);
    info.capture = shifted(info.capture, int64_t(period_bytes_ / frame_bytes_) * 1'000'000 / rate_);
  }

  // Answers the server's request in whole periods, one callback each. A request that is not a
  // whole number of periods is rounded up: the server then holds up to one period more than it
  // asked for, never less, so a late callback thread still finds audio queued.
  static void on_write(pa_stream* s, size_t nbytes, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (!self->playing_ || self->closing_) return;
    const size_t period = self->period_bytes_;
    while (nbytes >= self->frame_bytes_) {
      void* buffer = nullptr;
      size_t bytes = period;
      if (pa_stream_begin_write(s, &buffer, &bytes) < 0 || !buffer) return;
      const bool own = bytes < period;  // the server's buffer is too small: fill ours and copy
      if (own) {
        pa_stream_cancel_write(s);
        buffer = self->scratch_.data();
      }
      OutputCallbackInfo info;
      info.callback = stream_clock_now();
      std::optional<int64_t> latency = stream_latency(s);
      info.playback = latency ? shifted(info.callback, *latency) : info.callback;
      const size_t samples = period / self->sample_bytes_;
      self->output_(buffer, samples, info);
      if (self->flip_) flip_top_bits(static_cast<uint16_t*>(buffer), samples);
      if (pa_stream_write(s, buffer, period, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      nbytes -= std::min(nbytes, period);
    }
  }
  std::shared_ptr<PulseConnection> conn_;
  pa_stream* stream_ = nullptr;
  RawInputCallback input_;
  RawOutputCallback output_;
  ErrorCallback error_;
  const size_t frame_bytes_;
  const size_t sample_bytes_;
  const bool flip_;
  std::vector<uint64_t> scratch_;  // one period (8-byte aligned): input's part period, output's copy
  size_t period_bytes_ = 0;
  size_t filled_ = 0;  // input: bytes of the part period in scratch_
  std::chrono::steady_clock::time_point rest_until_{};  // input: see expect_period()
  uint32_t rate_ = 1;
  std::atomic<bool> closing_{false};
  // Touched only with the loop's lock held.
  bool built_ = false;
  bool playing_ = false;
  bool failed_ = false;
  bool cork_ok_ = false;
};

}  // namespace

Result<StreamPtr> build_pulse_stream(const PulseEndpointName& endpoint, const StreamConfig& config,
                                     SampleFormat format, RawInputCallback input,
                                     RawOutputCallback output, ErrorCallback error) {
  std::optional<pa_sample_format_t> f = server_format(format);
  if (!f) return Error("sample format " + std::string(sample_format_name(format)) + " is not supported");
  pa_sample_spec sample_spec{*f, config.sample_rate, uint8_t(config.channels)};
  if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_spec))
    return Error("invalid stream configuration: " + std::to_string(config.channels) + " channels at " +
                 std::to_string(config.sample_rate) + " Hz");

  const bool out = output != nullptr;
  // Playback goes without shared memory: each 5 ms block written into a shared block costs a
  // second message from the server, when it releases the block, and so a second wake-up of the
  // stream's thread per period. Copying a period into the message costs less.
  Result<std::shared_ptr<PulseConnection>> c =
      PulseConnection::open(out ? "nuvela-audio-out" : "nuvela-audio-in", true, !out);
  if (!c) return c.take_error();
  const size_t sample_bytes = sample_format_size(format);
  auto stream = std::make_unique<PulseStream>(c.value(), std::move(input), std::move(output), std::move(error),
                                              sample_bytes * config.channels, sample_bytes,
                                              format == SampleFormat::U16);
  Status s = stream->connect(endpoint, sample_spec, config.channels);
  if (!s) return s.take_error();
  return StreamPtr(std::move(stream));
}

}  // namespace nuvela::audio
