// What the microphone test costs around its real-time parts: the wait after a 10 s recording
// (conversion to 48 kHz and the cleaned copy), the conversion before playing it on a 44.1 kHz
// device, and the two stream callbacks per 10 ms buffer.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "engine/src/chain.h"
#include "engine/src/playback.h"
#include "engine/src/recording.h"
#include "engine/src/resample.h"
#include "platform/audio/fake_host.h"

namespace {

using namespace nuvela;

double millis(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::vector<float> speechlike(size_t n, uint32_t rate) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    s[i] = float(0.2 * std::sin(2 * M_PI * 180 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) +
                 0.01 * std::sin(2 * M_PI * 2300 * t * t));
  }
  return s;
}

}  // namespace

int main() {
  auto host = std::make_shared<audio::FakeHost>();
  audio::replace_host_for_tests(host);
  host->add(audio::FakeDeviceSetup::input("Mic", {2, 44100, std::nullopt, audio::SampleFormat::I16}));
  const audio::Device mic = host->devices().value().back();

  // Recording callback: 10 ms stereo 16-bit buffers into a 10 s recording at 44.1 kHz.
  Result<capture::RecordingStream> rec = capture::start_recording(mic, 10.0f, std::nullopt);
  if (!rec) return 1;
  std::vector<int16_t> buffer(882);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = int16_t(8000 * std::sin(double(i) / 20));
  std::shared_ptr<audio::FakeStream> stream = host->last_stream();
  const int calls = 1000;  // exactly the 441000 frames of the target
  const double append_ms = millis([&] {
    for (int k = 0; k < calls; ++k) stream->drive_input<int16_t>(buffer);
  });
  std::printf("%-52s %9.2f us per 10 ms buffer\n", "recording callback (stereo I16, 44.1 kHz)", append_ms * 1000 / calls);

  std::vector<float> original;
  const double finish_ms = millis([&] { original = rec->finish(); });
  std::printf("%-52s %9.1f ms  (%zu samples)\n", "finish a 10 s recording at 44.1 kHz (to 48 kHz)", finish_ms, original.size());

  const std::vector<float> voice = speechlike(480000, 48000);
  std::vector<float> cleaned;
  const double render_ms = millis([&] { cleaned = chain::render_offline(PipelineConfig{}, voice, 3); });
  std::printf("%-52s %9.1f ms  (%5.2f x real time)\n", "cleaned copy of 10 s (program's denoiser, auto)", render_ms,
              render_ms / 10000.0);

  std::vector<float> converted;
  const double convert_ms = millis([&] { converted = resample::resample_buffer(voice, 48000, 44100); });
  std::printf("%-52s %9.1f ms  (%zu samples)\n", "convert 10 s for a 44.1 kHz playback device", convert_ms, converted.size());

  // Playback callback: 10 ms stereo 16-bit buffers from the converted copy.
  auto shared = std::make_shared<output::PlaybackShared>();
  shared->samples = converted;
  output::PlaybackFiller<int16_t> fill(shared, 2);
  std::vector<int16_t> out(882);
  const double fill_ms = millis([&] {
    for (int k = 0; k < calls; ++k) fill(std::span<int16_t>(out), {});
  });
  std::printf("%-52s %9.2f us per 10 ms buffer\n", "playback callback (stereo I16, 44.1 kHz)", fill_ms * 1000 / calls);
  audio::replace_host_for_tests(nullptr);
  return 0;
}
