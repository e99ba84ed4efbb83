// The stream callbacks run on the device layer's real-time threads and must not allocate.
#include <gtest/gtest.h>

#include <vector>

#include "engine/src/capture.h"
#include "engine/src/output.h"
#include "platform/core/testing/alloc_counter.h"
#include "platform/audio/fake_host.h"

namespace nuvela {
namespace {

// Drives the capture and output callbacks by hand through a fake host and checks that 200 rounds
// allocate nothing. The rings, streams and buffers are created before the allocation counter is
// first read, so only the loop is measured.
TEST(StreamCallbacks, AllocateNothing) {
  auto host = std::make_shared<audio::FakeHost>();
  audio::replace_host_for_tests(host);
  host->add(audio::FakeDeviceSetup::input("Mic", {2, 48000, std::nullopt, audio::SampleFormat::I16}));
  host->add(audio::FakeDeviceSetup::output("CABLE Input", {2, 48000, std::nullopt, audio::SampleFormat::F32}));
  std::vector<audio::Device> devices = host->devices().value();
  auto health = std::make_shared<Health>();
  auto metrics = std::make_shared<Metrics>();

  auto [in_p, in_c] = RingBuffer<float>::create(4800);
  auto [out_p, out_c] = RingBuffer<float>::create(4800);
  Result<capture::InputStream> in = capture::build_input_stream(devices[0], std::move(in_p), metrics, health, std::nullopt);
  Result<output::OutputStream> out = output::build_output_stream(devices[1], std::move(out_c), metrics, health);
  ASSERT_TRUE(in.ok() && out.ok());
  ASSERT_TRUE(in->stream->play().ok() && out->stream->play().ok());
  // The host lists streams in the order they were built, so the input is at index 0.
  std::shared_ptr<audio::FakeStream> mic = host->streams()[0];
  std::shared_ptr<audio::FakeStream> cable = host->streams()[1];

  std::vector<int16_t> captured(960, 1000);
  std::vector<float> played(960);
  std::vector<float> block(480);
  const size_t before = testing::allocations();
  for (int k = 0; k < 200; ++k) {  // overruns, priming, playing and underruns all happen
    ASSERT_TRUE(mic->drive_input<int16_t>(captured));
    uint64_t n = in_c.available();
    // Each round captures and plays 480 frames, but two rounds in three drain the one ring and
    // fill the other. The input ring gains 480 samples every three rounds and its 4800 are full
    // after about 30, while the output ring runs short.
    if (k % 3 != 0) {
      in_c.advance(std::min<uint64_t>(n, 480));
      (void)out_p.write(block);
    }
    ASSERT_TRUE(cable->drive_output<float>(played));
  }
  EXPECT_EQ(testing::allocations() - before, 0u);
  // These two counts prove that the overrun and underrun paths were really part of the
  // measurement.
  EXPECT_GT(metrics->input_overruns.load(), 0u);
  EXPECT_GT(metrics->output_underruns.load(), 0u);
  in->stream.reset();
  out->stream.reset();
  audio::replace_host_for_tests(nullptr);
}

}  // namespace
}  // namespace nuvela
