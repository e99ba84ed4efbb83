// The test recording and its playback against the test sound server (tools/sound_server.sh).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>
#include <vector>

#include "engine/src/devices.h"
#include "engine/src/recording.h"
#include "engine/src/test_recorder.h"
#include "platform/audio/tests/feeder.h"
#include "platform/audio/tests/signal_match.h"
#include "platform/audio/tests/sound_server.h"

namespace nuvela {
namespace {

using namespace std::chrono_literals;
using nuvela::testing::amplitude_at;
using nuvela::testing::Feeder;
using nuvela::testing::LoadedModule;

// Waits until the microphone delivers audio: a freshly loaded device of the server may keep
// newcomers waiting for a second or more.
bool delivers(const audio::Device& mic) {
  // A 50 ms probe is done only once that much audio has really arrived, which an opened stream
  // alone would not show.
  Result<capture::RecordingStream> probe = capture::start_recording(mic, 0.05f, std::nullopt);
  if (!probe) return false;
  // The deadline turns a microphone that stays silent into a false result instead of a hang.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!probe->done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return probe->done();
}

class RecorderOnSoundServer : public nuvela::testing::SoundServerTest {};

// Plays a tone into each feed, records the microphone behind it and looks for the tone at its
// pitch and level in the 48 kHz result.
TEST_F(RecorderOnSoundServer, RecordsTheMicrophoneAt48kWhateverItsRate) {
  // A second microphone at 44.1 kHz beside the server's 48 kHz one.
  LoadedModule feed44("module-null-sink sink_name=Feed44 rate=44100 channels=1 format=float32le "
                      "sink_properties=device.description=Feed-44k");
  ASSERT_TRUE(feed44.ok()) << feed44.index();
  // The remapped source listens to the monitor of Feed44, so whatever is played into that sink is
  // heard on this microphone. The sink has to be loaded first, as it is the master named here.
  LoadedModule mic44("module-remap-source master=Feed44.monitor source_name=Mic44 "
                     "source_properties=device.description=Mic-44k");
  ASSERT_TRUE(mic44.ok()) << mic44.index();

  struct Case {
    const char* feed;
    const char* mic;
    uint32_t rate;
  };
  for (const Case& c : {Case{"Virtual Mic Feed", "Test Microphone", 48000}, Case{"Feed-44k", "Mic-44k", 44100}}) {
    SCOPED_TRACE(c.mic);
    Result<audio::Device> feed = output::find_output_device(c.feed);
    Result<audio::Device> mic = capture::find_input_device(std::string(c.mic));
    ASSERT_TRUE(feed.ok() && mic.ok());
    // Makes sure the microphone really runs at the case's rate; otherwise the 44.1 kHz case would
    // pass without any conversion.
    ASSERT_EQ(capture::default_input_config(mic.value())->sample_rate, c.rate);
    // A 1 kHz tone at the microphone's own rate: taken at any other rate it would come back
    // at another pitch.
    Feeder tone(feed.value(), c.rate, [rate = c.rate](uint64_t n) {
      // One second holds exactly 1000 cycles, so wrapping n at the rate leaves no jump in the tone
      // and keeps the sine's argument small.
      return 0.5f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(n % rate) / double(rate)));
    });
    ASSERT_TRUE(tone.ok());
    ASSERT_TRUE(delivers(mic.value()));

    Result<test_recorder::Recording> rec = test_recorder::record(std::string(c.mic), 2.0f, 0, PipelineConfig{});
    ASSERT_TRUE(rec.ok()) << rec.error().chain();
    EXPECT_EQ(rec->sample_rate, 48000u);
    // 2 s x 48000 = 96000 samples, also for the microphone that delivers only 88200 in that time.
    ASSERT_EQ(rec->original.size(), 96000u);
    EXPECT_EQ(rec->cleaned.size(), 96000u);
    // The 100 ms windows hold the tone at its level. A loaded server leaves gaps in some of
    // them, but taken at the wrong rate the tone would be off by 80 Hz or more and no window
    // would hold it at 1 kHz, so most of them holding it proves the rate.
    size_t windows = 0, right = 0;
    // Skips the first 100 ms and walks the rest in steps of 4800 samples: starts from 4800 to
    // 91200 give 19 windows, of which at least 10 must hold the tone.
    for (size_t at = 4800; at + 4800 <= rec->original.size(); at += 4800, ++windows) {
      const double a = amplitude_at(std::span<const float>(rec->original).subspan(at, 4800), 1000.0);
      if (std::abs(a - 0.5) < 0.02) ++right;
    }
    EXPECT_GE(2 * right, windows) << right << " of " << windows << " windows hold the tone";
  }
}

// Slides the cleaned copy over the original by up to 20 ms either way; the best match has to be at
// no shift at all.
TEST_F(RecorderOnSoundServer, TheCleanedCopyIsAlignedWithTheOriginal) {
  // Bursts of noise, 40 ms in every 200 ms: sharp onsets that any shift would move.
  const std::vector<float> noise = nuvela::testing::known_signal(48000 * 4);
  Result<audio::Device> feed = output::find_output_device("Virtual Mic Feed");
  ASSERT_TRUE(feed.ok());
  // 9600 samples are 200 ms and 1920 are 40 ms. The 192000 samples of noise span exactly 20 such
  // periods, so its repeat falls on a burst's start.
  Feeder bursts(feed.value(), 48000, [&](uint64_t n) { return n % 9600 < 1920 ? noise[n % noise.size()] : 0.0f; });
  ASSERT_TRUE(bursts.ok());
  std::this_thread::sleep_for(300ms);

  // No microphone is named, so the recorder picks one itself; the test needs that to be the one
  // behind the feed above.
  Result<test_recorder::Recording> rec = test_recorder::record(std::nullopt, 2.0f, 0, PipelineConfig{});
  ASSERT_TRUE(rec.ok()) << rec.error().chain();
  ASSERT_EQ(rec->cleaned.size(), rec->original.size());
  std::span<const float> original(rec->original);
  std::span<const float> cleaned(rec->cleaned);
  // Leaves 960 samples free at both ends, so the shifted view stays inside the cleaned copy: at
  // lag 960 it starts at 1920 and ends exactly at the last sample.
  const size_t span = original.size() - 2 * 960;
  int best_lag = 0;
  double best = -1;
  // A positive lag means that the cleaned copy comes late.
  for (int lag = -960; lag <= 960; ++lag) {
    const double c = nuvela::testing::correlation(original.subspan(960, span), cleaned.subspan(size_t(960 + lag), span));
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  EXPECT_EQ(best_lag, 0);
  // Some lag wins even between unrelated signals, so the match itself must be strong too.
  EXPECT_GT(best, 0.5);
}

// Listens at the speakers and at the virtual cable at once while the recorder plays a known
// signal: it must arrive at the first and leave the second silent.
TEST_F(RecorderOnSoundServer, PlaybackGoesToTheSpeakersNotTheCable) {
  LoadedModule speakers_side("module-remap-source master=Speakers.monitor source_name=SpeakersSide "
                             "source_properties=device.description=Speakers-Side");
  ASSERT_TRUE(speakers_side.ok()) << speakers_side.index();
  Result<audio::Device> speakers_mic = capture::find_input_device(std::string("Speakers-Side"));
  Result<audio::Device> cable_mic = capture::find_input_device(std::string("CABLE Output"));
  ASSERT_TRUE(speakers_mic.ok() && cable_mic.ok());
  // 5 s is only an upper limit that outlasts the 1 s signal and the pauses around it; finish()
  // ends both recordings early.
  Result<capture::RecordingStream> at_speakers = capture::start_recording(speakers_mic.value(), 5.0f, std::nullopt);
  Result<capture::RecordingStream> at_cable = capture::start_recording(cable_mic.value(), 5.0f, std::nullopt);
  ASSERT_TRUE(at_speakers.ok() && at_cable.ok());
  std::this_thread::sleep_for(200ms);

  const std::vector<float> sent = nuvela::testing::known_signal(48000, 0.3f, 4242);
  Status played = test_recorder::play(sent);
  ASSERT_TRUE(played.ok()) << played.error().chain();
  // The last samples may still be on their way through the server when play() returns.
  std::this_thread::sleep_for(200ms);
  const std::vector<float> got = at_speakers->finish();
  const std::vector<float> cable = at_cable->finish();

  std::optional<size_t> delay = nuvela::testing::find_delay(sent, got);
  ASSERT_TRUE(delay.has_value()) << "the signal never reached the speakers (" << got.size() << " samples)";
  nuvela::testing::WindowMatch m = nuvela::testing::match_windows(sent, got, *delay);
  // 48000 / 480 = 100 windows of 10 ms; one may be missing because the delay seldom falls on a
  // window's edge.
  EXPECT_GE(m.windows, sent.size() / 480 - 1);
  EXPECT_GT(m.fraction(), 0.95) << m.matched << " of " << m.windows << " 10 ms windows intact";
  // An empty recording would also have a loudest sample of 0, so the silence counts only if the
  // cable was really heard.
  ASSERT_GT(cable.size(), 0u);
  float loudest = 0;
  for (float v : cable) loudest = std::max(loudest, std::abs(v));
  EXPECT_EQ(loudest, 0.0f) << "the playback reached the virtual cable";
}

TEST_F(RecorderOnSoundServer, AnUnpluggedMicrophoneGivesNoRecording) {
  LoadedModule sink("module-null-sink sink_name=UnplugFeed rate=48000 channels=1 format=float32le "
                    "sink_properties=device.description=Unplug-Feed");
  ASSERT_TRUE(sink.ok()) << sink.index();
  LoadedModule source("module-remap-source master=UnplugFeed.monitor source_name=UnplugMic "
                      "source_properties=device.description=Unplug-Mic");
  ASSERT_TRUE(source.ok()) << source.index();

  // record() blocks until it ends, so it runs on a thread of its own while this one takes the
  // microphone away.
  std::future<Result<test_recorder::Recording>> rec = std::async(std::launch::async, [] {
    return test_recorder::record(std::string("Unplug-Mic"), 5.0f, 2, PipelineConfig{});
  });
  std::this_thread::sleep_for(500ms);
  // A future that is still pending shows that the recording neither failed at its start nor ended
  // early, so the error below comes from the unplugging.
  ASSERT_EQ(rec.wait_for(0s), std::future_status::timeout) << "the recording ended before the microphone left";
  // Removes the source alone; the sink behind it stays loaded.
  source.unload();
  Result<test_recorder::Recording> result = rec.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Micro débranché ou indisponible.");
}

}  // namespace
}  // namespace nuvela
