#pragma once
// A stream on one sink or source, with its own connection and so its own callback thread. It is
// built corked, never follows its device to another one (a vanished device fails the stream), and
// calls its data callback with one whole period at a time: 10 ms for capture, 5 ms for playback.
#include <string>

#include "platform/audio/device.h"

namespace nuvela::audio {

struct PulseEndpointName {
  std::string server_name;  // the sink's or source's name on the server
  bool output = false;
};

Result<StreamPtr> build_pulse_stream(const PulseEndpointName& endpoint, const StreamConfig& config,
                                     SampleFormat format, RawInputCallback input,
                                     RawOutputCallback output, ErrorCallback error);

}  // namespace nuvela::audio
