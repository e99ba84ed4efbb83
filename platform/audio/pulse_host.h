#pragma once
// The device layer over the sound server's client library. Playback devices are the server's
// sinks, capture devices its sources. Monitor sources (the loopback of a sink) are left out: they
// are no microphone, and a device that a program should capture from appears as a source of its
// own (a virtual cable's capture side is a remapped source, as on the test server). Devices whose
// active port is unplugged are not active and are left out too.
#include <pulse/pulseaudio.h>

#include <memory>
#include <mutex>

#include "platform/audio/device.h"
#include "platform/audio/pulse_connection.h"

namespace nuvela::audio {

class PulseHost final : public Host {
 public:
  // Sinks first, then sources, each in the server's order.
  Result<std::vector<Device>> devices() override;
  // The server's default source (none when it is a monitor) and default sink.
  std::optional<Device> default_input_device() override;
  std::optional<Device> default_output_device() override;

 private:
  // The connection for queries, made again when the server went away.
  Result<std::shared_ptr<PulseConnection>> control();
  std::optional<Device> default_device(bool output);

  std::mutex mutex_;
  std::shared_ptr<PulseConnection> control_;
};

// The device format a server sample format is reported as; none for an invalid one.
std::optional<SampleFormat> reported_format(pa_sample_format_t format);

}  // namespace nuvela::audio
