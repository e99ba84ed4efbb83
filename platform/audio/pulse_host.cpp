/*
 * Presents the sound server's sinks and sources as devices. Queries share one control connection,
 * which is kept between calls and reopened once it is no longer ready. A query starts an operation
 * under the connection's lock and waits; callbacks on the loop's thread fill a state struct on the
 * caller's stack and signal the end. Each device keeps a copy of what the listing reported, so its
 * name and configuration are answered without asking the server again, and may be out of date.
 */
#include "platform/audio/pulse_host.h"

#include <string>
#include <vector>

#include "platform/audio/pulse_stream.h"

namespace nuvela::audio {
namespace {

// Owns copies of its strings, because the library's info structures are valid only during the
// callback that delivers them.
struct Endpoint {
  PulseEndpointName id;
  std::optional<std::string> description;
  pa_sample_spec sample_spec{};
};

class PulseDevice final : public DeviceBackend {
 public:
  explicit PulseDevice(Endpoint e) : e_(std::move(e)) {}

  Result<std::string> name() const override {
    if (!e_.description) return Error("the device has no description");
    return *e_.description;
  }
  Result<DeviceConfig> default_input_config() const override { return config(false); }
  Result<DeviceConfig> default_output_config() const override { return config(true); }

  Result<StreamPtr> build_input_stream_raw(const StreamConfig& config, SampleFormat format,
                                           RawInputCallback data, ErrorCallback error) const override {
    if (e_.id.output) return Error("not a capture device");
    return build_pulse_stream(e_.id, config, format, std::move(data), nullptr, std::move(error));
  }
  Result<StreamPtr> build_output_stream_raw(const StreamConfig& config, SampleFormat format,
                                            RawOutputCallback data, ErrorCallback error) const override {
    if (!e_.id.output) return Error("not a playback device");
    return build_pulse_stream(e_.id, config, format, nullptr, std::move(data), std::move(error));
  }

 private:
  Result<DeviceConfig> config(bool output) const {
    if (output != e_.id.output) return Error(output ? "not a playback device" : "not a capture device");
    std::optional<SampleFormat> format = reported_format(e_.sample_spec.format);
    // Such a device still appears in devices(), but input_devices() and output_devices() leave it
    // out because this query fails.
    if (!format) return Error("the device has no valid sample format");
    return DeviceConfig{uint16_t(e_.sample_spec.channels), e_.sample_spec.rate, std::nullopt, *format};
  }

  Endpoint e_;
};

// Lives on the stack of list(), which must therefore not return while the operation can still call
// back.
struct ListState {
  PulseConnection* connection;
  std::vector<Endpoint> endpoints;
  bool failed = false;
};

bool unplugged(const auto* info) {
  // Only a port reported as unavailable counts. A device without an active port, or whose port
  // availability is unknown, is kept.
  return info->active_port && info->active_port->available == PA_PORT_AVAILABLE_NO;
}

std::optional<std::string> text_or_none(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* st = static_cast<ListState*>(userdata);
  // Zero marks an entry, a positive value the end of the list and a negative one an error. There
  // is no entry to read in the last two cases, so info must not be touched before this check.
  if (eol) {
    st->failed = eol < 0;
    st->connection->signal();
    return;
  }
  if (unplugged(info)) return;
  st->endpoints.push_back({{info->name, true}, text_or_none(info->description), info->sample_spec});
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* st = static_cast<ListState*>(userdata);
  if (eol) {
    st->failed = eol < 0;
    st->connection->signal();
    return;
  }
  // A monitor source replays what a sink plays, so it is not offered as a capture device.
  if (info->monitor_of_sink != PA_INVALID_INDEX || unplugged(info)) return;
  st->endpoints.push_back({{info->name, false}, text_or_none(info->description), info->sample_spec});
}

struct ServerState {
  PulseConnection* connection;
  std::string default_sink;
  std::string default_source;
};

void on_server(pa_context*, const pa_server_info* info, void* userdata) {
  auto* st = static_cast<ServerState*>(userdata);
  // Null when the query failed. The names then stay empty, which default_device() treats as no
  // default.
  if (info) {
    if (info->default_sink_name) st->default_sink = info->default_sink_name;
    if (info->default_source_name) st->default_source = info->default_source_name;
  }
  st->connection->signal();
}

// Lists one direction; needs the connection's lock.
Result<std::vector<Endpoint>> list(PulseConnection& c, bool output) {
  ListState st{&c, {}, false};
  pa_operation* op = output ? pa_context_get_sink_info_list(c.context(), on_sink, &st)
                            : pa_context_get_source_info_list(c.context(), on_source, &st);
  if (!op) return Error(c.error_text());
  c.wait_for(op);
  // If the connection dies, the operation is cancelled without a final callback and failed stays
  // false. The ready() check keeps a partial list from passing as a complete one.
  if (st.failed || !c.ready()) return Error(c.error_text());
  return std::move(st.endpoints);
}

Device to_device(Endpoint e) { return Device(std::make_shared<PulseDevice>(std::move(e))); }

}  // namespace

std::optional<SampleFormat> reported_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    // Companded formats are reported as the 16-bit type, and byte order is dropped throughout:
    // S16LE and S16BE both give I16.
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::I16;
    // The server converts; 24-bit devices are served best by 32-bit streams.
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    default: return std::nullopt;
  }
}

Result<std::shared_ptr<PulseConnection>> PulseHost::control() {
  // Held while connecting too, so simultaneous callers wait and share one connection instead of
  // opening several.
  std::lock_guard lock(mutex_);
  if (control_) {
    // Released at the end of this block, before reset() below can run the connection's destructor,
    // which takes the same lock.
    PulseConnection::Lock l(*control_);
    if (control_->ready()) return control_;
  }
  control_.reset();
  Result<std::shared_ptr<PulseConnection>> c = PulseConnection::open("nuvela-audio-ctl", false);
  if (c) control_ = c.value();
  return c;
}

Result<std::vector<Device>> PulseHost::devices() {
  Result<std::shared_ptr<PulseConnection>> c = control();
  if (!c) return c.take_error();
  // c holds its own reference, so the connection outlives this call even if another thread
  // replaces control_. Being declared later, the lock is released before that reference.
  PulseConnection::Lock lock(**c);
  std::vector<Device> out;
  // Playback devices come first in the result. A failure in either direction fails the whole call,
  // so callers do not see half a list.
  for (bool output : {true, false}) {
    Result<std::vector<Endpoint>> endpoints = list(**c, output);
    if (!endpoints) return Error("cannot list the sound server's devices", endpoints.take_error());
    for (Endpoint& e : endpoints.value()) out.push_back(to_device(std::move(e)));
  }
  return out;
}

std::optional<Device> PulseHost::default_device(bool output) {
  Result<std::shared_ptr<PulseConnection>> c = control();
  if (!c) return std::nullopt;
  PulseConnection& conn = **c;
  PulseConnection::Lock lock(conn);
  ServerState server{&conn, {}, {}};
  conn.wait_for(pa_context_get_server_info(conn.context(), on_server, &server));
  // The server reports its default only by name, so the device is looked up in a fresh listing. A
  // default that the listing filters out, such as an unplugged one, gives none.
  const std::string& wanted = output ? server.default_sink : server.default_source;
  if (wanted.empty()) return std::nullopt;
  Result<std::vector<Endpoint>> endpoints = list(conn, output);
  if (!endpoints) return std::nullopt;
  for (Endpoint& e : endpoints.value())
    if (e.id.server_name == wanted) return to_device(std::move(e));
  return std::nullopt;  // e.g. the default source is a monitor
}

std::optional<Device> PulseHost::default_input_device() { return default_device(false); }
std::optional<Device> PulseHost::default_output_device() { return default_device(true); }

}  // namespace nuvela::audio
