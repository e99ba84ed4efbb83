// The recording and playback callbacks run on the device layer's real-time threads: appending
// into the reserved buffer and filling from the converted one allocate nothing.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "engine/src/playback.h"
#include "engine/src/recording.h"
#include "platform/core/testing/alloc_counter.h"
#include "platform/audio/fake_host.h"

namespace nuvela {
namespace {

using namespace std::chrono_literals;

TEST(RecorderCallbacks, AllocateNothing) {
  auto host = std::make_shared<audio::FakeHost>();
  audio::replace_host_for_tests(host);
  host->add(audio::FakeDeviceSetup::input("Mic", {2, 44100, std::nullopt, audio::SampleFormat::I16}));
  host->add(audio::FakeDeviceSetup::output("Speakers", {2, 44100, std::nullopt, audio::SampleFormat::I16}));
  std::vector<audio::Device> devices = host->devices().value();

  Result<capture::RecordingStream> rec = capture::start_recording(devices[0], 1.0f, std::nullopt);
  ASSERT_TRUE(rec.ok());
  std::shared_ptr<audio::FakeStream> mic = host->last_stream();
  std::future<Status> playing = std::async(std::launch::async, [&] {
    return output::build_playback_stream(devices[1], std::vector<float>(48000, 0.25f));
  });
  while (host->streams().size() < 2 || !host->last_stream()->playing()) std::this_thread::sleep_for(1ms);
  std::shared_ptr<audio::FakeStream> speakers = host->last_stream();

  std::vector<int16_t> captured(882, 1000);
  std::vector<int16_t> played(882);
  const size_t before = testing::allocations();
  for (int k = 0; k < 120; ++k) {  // past the recording's target and the playback's end
    ASSERT_TRUE(mic->drive_input<int16_t>(captured));
    ASSERT_TRUE(speakers->drive_output<int16_t>(played));
  }
  EXPECT_EQ(testing::allocations() - before, 0u);
  EXPECT_TRUE(rec->done());
  EXPECT_EQ(rec->finish().size(), 48000u);
  EXPECT_TRUE(playing.get().ok());
  audio::replace_host_for_tests(nullptr);
}

}  // namespace
}  // namespace nuvela
