/*
 * Connects two audio devices to one pipeline thread through two sample rings. Each ring is split:
 * the input stream takes the producer and the output stream the consumer, while the opposite ends
 * come back in PipelineStreams, to be moved on into the thread. Building leaves both streams
 * stopped, so spawning and playing are separate steps. Errors travel back as results, and local
 * owners release whatever was already built.
 */
#include "engine/src/pipeline_launch.h"

#include <algorithm>

#include "engine/src/capture.h"
#include "engine/src/devices.h"
#include "engine/src/output.h"
#include "platform/core/thread.h"

namespace nuvela {

namespace {
constexpr uint64_t kMinRingCapacity = 4096;
}  // namespace

// At 48000 Hz this gives 4800 samples; at 16000 Hz the tenth is only 1600, so the floor of 4096
// applies.
uint64_t input_ring_capacity(uint32_t rate) { return std::max<uint64_t>(rate / 10, kMinRingCapacity); }
uint64_t output_ring_capacity(uint32_t rate) { return std::max<uint64_t>(rate / 4, kMinRingCapacity); }

// Blocks until the thread body returns. A pipeline thread leaves its loop only once `running` is
// false, so clear that flag first. An empty slot is a no-op, which makes a repeated call harmless.
void join_thread(std::optional<std::thread>& thread) {
  if (thread && thread->joinable()) thread->join();
  thread.reset();
}

std::string device_name_or_empty(const audio::Device& device) {
  Result<std::string> name = device.name();
  return name.ok() ? name.value() : std::string();
}

Result<PipelineStreams> build_pipeline_streams(const audio::Device& input_device,
                                               const audio::Device& output_device,
                                               const std::shared_ptr<Metrics>& metrics,
                                               const std::shared_ptr<Health>& health,
                                               std::optional<uint16_t> input_channel,
                                               const std::function<void()>& before_build) {
  Result<DeviceConfig> in_config = capture::default_input_config(input_device);
  if (!in_config) return in_config.take_error();
  Result<DeviceConfig> out_config = output::output_config(output_device);
  if (!out_config) return out_config.take_error();

  auto [input_producer, input_consumer] =
      RingBuffer<float>::create(input_ring_capacity(in_config->sample_rate));
  auto [output_producer, output_consumer] =
      RingBuffer<float>::create(output_ring_capacity(out_config->sample_rate));

  if (before_build) before_build();

  // Shared by the capture side and the pipeline thread, which waits on it when no full block is
  // ready.
  auto arrived = std::make_shared<Wakeup>();
  auto input = capture::build_input_stream(input_device, std::move(input_producer), metrics, health,
                                           input_channel, arrived);
  if (!input) return input.take_error();
  auto output = output::build_output_stream(output_device, std::move(output_consumer), metrics, health);
  if (!output) return output.take_error();

  // The rates are taken from the built streams, not from the configurations read earlier, because
  // the pipeline sets up its resamplers from them.
  return PipelineStreams{std::move(input->stream), std::move(output->stream), input->config.sample_rate,
                         output->config.sample_rate, std::move(input_consumer), std::move(output_producer),
                         std::move(arrived)};
}

Result<std::thread> spawn_pipeline_thread(const std::string& name, const std::string& failure_text,
                                          RingConsumer<float> input, RingProducer<float> output,
                                          std::unique_ptr<denoise::Denoiser> denoiser,
                                          pipeline::PipelineContext context) {
  // The thread body must be copyable; the move-only pieces travel in one shared parcel that the
  // thread empties as it starts.
  struct Parcel {
    RingConsumer<float> input;
    RingProducer<float> output;
    std::unique_ptr<denoise::Denoiser> denoiser;
    pipeline::PipelineContext context;
  };
  auto parcel = std::make_shared<Parcel>(
      Parcel{std::move(input), std::move(output), std::move(denoiser), std::move(context)});
  // The closure holds only the shared pointer, so copying it never copies a ring end. The body can
  // run just once, since it moves the parcel's contents out.
  Result<std::thread> thread = spawn_named(name, [parcel] {
    pipeline::run(std::move(parcel->input), std::move(parcel->output), std::move(parcel->denoiser),
                  std::move(parcel->context));
  });
  if (!thread) return Error(failure_text, thread.take_error());
  return thread;
}

Status play_streams(audio::Stream& input, audio::Stream& output, const std::string& input_failure,
                    const std::string& output_failure) {
  // The input starts first; if the output then fails, the input has already been started and both
  // streams still belong to the caller.
  if (Status s = input.play(); !s.ok()) return Error(input_failure, s.take_error());
  if (Status s = output.play(); !s.ok()) return Error(output_failure, s.take_error());
  return ok_status();
}

}  // namespace nuvela
