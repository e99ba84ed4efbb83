#pragma once
// The steps that the send and the receive pipeline take alike when they start: read both
// devices' configurations, make the two sample rings, build the two streams around them, and
// spawn the pipeline thread with the rings' inner ends.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/src/health.h"
#include "engine/src/metrics.h"
#include "engine/src/pipeline.h"
#include "engine/src/ring_buffer.h"
#include "platform/audio/device.h"
#include "platform/core/error.h"

namespace nuvela {

// Ring sizes: 100 ms of input and 250 ms of output, never fewer than 4096 samples.
uint64_t input_ring_capacity(uint32_t rate);
uint64_t output_ring_capacity(uint32_t rate);

// Two built (not playing) streams and the pipeline thread's ends of their rings.
struct PipelineStreams {
  audio::StreamPtr input_stream;
  audio::StreamPtr output_stream;
  uint32_t input_rate = 0;   // as the input stream was built
  uint32_t output_rate = 0;  // as the output stream was built
  RingConsumer<float> input;
  RingProducer<float> output;
  std::shared_ptr<Wakeup> input_arrived;  // rung by the input stream's callback
};

// Configurations, rings, then the input and output streams. `before_build` runs once the
// configurations were read, just before the first stream is built. Errors are the device
// functions' own.
Result<PipelineStreams> build_pipeline_streams(const audio::Device& input_device,
                                               const audio::Device& output_device,
                                               const std::shared_ptr<Metrics>& metrics,
                                               const std::shared_ptr<Health>& health,
                                               std::optional<uint16_t> input_channel,
                                               const std::function<void()>& before_build = {});

// Spawns `name` running the pipeline body; the rings' ends, the denoiser and the context are
// moved into the thread. On failure they are released and `failure_text` is returned with the
// system's reason as its cause.
Result<std::thread> spawn_pipeline_thread(const std::string& name, const std::string& failure_text,
                                          RingConsumer<float> input, RingProducer<float> output,
                                          std::unique_ptr<denoise::Denoiser> denoiser,
                                          pipeline::PipelineContext context);

// Plays the input stream, then (only when that worked) the output stream; the failure's text
// names which one.
Status play_streams(audio::Stream& input, audio::Stream& output, const std::string& input_failure,
                    const std::string& output_failure);

// Joins the thread if a handle is stored and clears the slot; how the thread ended is ignored.
void join_thread(std::optional<std::thread>& thread);

// The device's name, or "" when it cannot be read.
std::string device_name_or_empty(const audio::Device& device);

}  // namespace nuvela
