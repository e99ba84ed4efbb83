// Voice Lock end to end on the test sound server (tools/sound_server.sh): the enrolled speaker
// reaches the virtual cable untouched, another speaker is attenuated once the worker has judged
// him twice. Uses the speaker network (engine/models) and two readers held out of its training
// (the shared speech data; NUVELA_DATA overrides its folder).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/src/lib.h"
#include "engine/src/voicelock/enrol.h"
#include "engine/tests/sound_streams.h"
#include "platform/audio/tests/sound_server.h"

namespace nuvela::voicelock {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path data_dir() {
  if (const char* d = std::getenv("NUVELA_DATA")) return d;
  return fs::path(NUVELA_SOURCE_DIR) / ".." / "shared" / "data";
}

// The clips decoded to mono 48 kHz, each peak-normalised to -3 dBFS, joined.
std::vector<float> clips(const std::string& prefix, int first, int count) {
  // An empty result means failure, which the test turns into a skip. Clips are decoded one sox run
  // at a time, so each gets its own peak normalisation before being appended.
  std::vector<float> out;
  const fs::path folder = data_dir() / "speech_librispeech_subset" / "test-other";
  for (int i = first; i < first + count; ++i) {
    char name[64];
    // The index is padded to four digits, as in 3331-159605-0005.flac.
    std::snprintf(name, sizeof name, "%s-%04d.flac", prefix.c_str(), i);
    // sox writes headerless 32-bit floats to its standard output, so the pipe can be read straight
    // into a float buffer.
    const std::string cmd = "sox -q '" + (folder / name).string() +
                            "' -t raw -r 48000 -e floating-point -b 32 -c 1 - norm -3 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    float buf[4096];
    size_t n;
    while ((n = std::fread(buf, sizeof(float), 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
    // The exit status is known only once the pipe is closed. A missing file or a missing sox
    // discards the clips already decoded too, so the caller never gets part of the speech.
    if (::pclose(p) != 0) return {};
  }
  return out;
}

// RMS level in dB of the samples from `from` up to but not including `to`, with `to` cut to the
// length of the signal. An empty or reversed range gives -200, the same value the 1e-20 term
// yields for digital silence, where the logarithm would otherwise be minus infinity.
float rms_db(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0;
  to = std::min(to, x.size());
  if (to <= from) return -200.0f;
  for (size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
  return float(10.0 * std::log10(sum / double(to - from) + 1e-20));
}

// Plays a signal into a playback device; its position is the count of samples handed over.
class Player {
 public:
  Player(const audio::Device& device, std::vector<float> signal) : signal_(std::move(signal)) {
    auto s = device.build_output_stream<float>(
        {1, 48000},
        [this](std::span<float> b, const audio::OutputCallbackInfo&) {
          // The callback is the only writer, so it can count in a local and publish once per
          // buffer. Past the end of the signal it plays zeros but keeps counting, which lets the
          // test wait for a position beyond the last sample.
          size_t p = position_.load();
          for (float& v : b) v = p < signal_.size() ? signal_[p++] : (p++, 0.0f);
          position_.store(p);
        },
        nullptr);
    // The stream is kept only if it was both built and started, so ok() covers both steps.
    if (s.ok() && s.value()->play().ok()) stream_ = std::move(s.value());
  }
  bool ok() const { return stream_ != nullptr; }
  size_t position() const { return position_.load(); }

 private:
  std::vector<float> signal_;
  std::atomic<size_t> position_{0};
  // Declared last so that it is destroyed first: its callback uses signal_ and position_, which
  // must outlive it.
  audio::StreamPtr stream_;
};

class VoiceLockOnSoundServer : public nuvela::testing::SoundServerTest {};

// The signal enters at the virtual microphone feed, passes through the engine and is recorded at
// the cable, while a loop polls the published verdict and notes where in the recording each change
// falls.
TEST_F(VoiceLockOnSoundServer, TheEnrolledVoicePassesAnotherIsAttenuatedAfterTwoDecisions) {
  const fs::path model = fs::path(NUVELA_SOURCE_DIR) / "engine/models/speaker_resnet34.onnx";
  if (!fs::exists(model)) GTEST_SKIP() << "no speaker network";
  // Two held-out readers: A enrols and speaks, B speaks.
  std::vector<float> enrol_a = clips("3331-159605", 0, 4);
  // Clips 5 and 6 are not among the enrolled clips 0 to 3, so A is judged on speech the voiceprint
  // has not seen.
  std::vector<float> live_a = clips("3331-159605", 5, 2);
  std::vector<float> live_b = clips("1998-15444", 0, 2);
  if (enrol_a.empty() || live_a.empty() || live_b.empty()) GTEST_SKIP() << "no speech data or no sox";
  // The minimum matters because resize() would pad shorter speech with zeros.
  enrol_a.resize(std::min<size_t>(enrol_a.size(), 15 * 48000));  // a calibration's 15 s
  live_a.resize(std::min<size_t>(live_a.size(), 6 * 48000));
  live_b.resize(std::min<size_t>(live_b.size(), 8 * 48000));

  AudioEngine engine(EngineConfig{std::nullopt, std::nullopt, std::nullopt, true, 3});
  std::shared_ptr<VoiceLockState> vl = engine.voicelock();
  // The order counts: enrolment needs the loaded model, and the voiceprint is in place before the
  // lock is enabled and the engine starts.
  ASSERT_TRUE(vl->load_model(model).ok());
  Result<Voiceprint> vp = enroll_from_recording(*vl, enrol_a, engine.pipeline_config(), 3);
  ASSERT_TRUE(vp.ok()) << vp.error().message();
  {
    // The inner braces release the mutex before engine.start(), so nothing started there has to
    // wait for this thread.
    std::lock_guard lock(vl->inner_mutex);
    std::printf("enrolled A: %u segments, self-similarity %.3f +- %.3f, open %.3f, close %.3f\n",
                vp.value().segments, double(*vp.value().self_similarity_mean), double(*vp.value().self_similarity_std),
                double(vl->inner.open), double(vl->inner.close));
  }
  *vl->enabled = true;
  ASSERT_TRUE(engine.start().ok());

  std::optional<audio::Device> cable = test::find_device("CABLE Output");
  std::optional<audio::Device> mic_feed = test::find_device("Virtual Mic Feed");
  ASSERT_TRUE(cable && mic_feed);
  test::Recorder at_cable(*cable);
  ASSERT_TRUE(at_cable.play());

  // A, one second of silence, then B.
  const size_t b_at = live_a.size() + 48000;
  std::vector<float> signal = live_a;
  // Growing the copy of A up to b_at fills the second of silence with zeros.
  signal.resize(b_at, 0.0f);
  signal.insert(signal.end(), live_b.begin(), live_b.end());
  // Taken now because the signal is moved into the player on the next line.
  const size_t end_at = signal.size();
  Player player(*mic_feed, std::move(signal));
  ASSERT_TRUE(player.ok());

  bool foreign_during_a = false;
  std::vector<int32_t> sims_a, sims_b;  // each new similarity the worker published (x 1000)
  // Starting from the current value keeps a similarity published earlier out of the lists. Only
  // changes are seen, so two equal results in a row count once.
  int32_t last_sim = vl->similarity->load();
  std::optional<std::chrono::steady_clock::time_point> b_started, closed;
  size_t cable_at_b = 0, cable_at_close = 0, cable_at_end = 0;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < deadline) {
    const size_t p = player.position();
    const SpeakerState s = vl->verdict->load_state();
    const auto now = std::chrono::steady_clock::now();
    const int32_t sim = vl->similarity->load();
    if (sim != last_sim) (p < b_at ? sims_a : sims_b).push_back(sim);
    last_sim = sim;
    // Three phases, one branch per poll: while A or the pause plays, any Foreign verdict is noted;
    // the first poll past b_at marks the start of B; after that the first Foreign verdict marks
    // the closing of the gate. The cable's sample count is stored at both marks, so the levels can
    // later be measured in the recording's own time.
    if (p < b_at) {
      if (s == SpeakerState::Foreign) foreign_during_a = true;
    } else if (!b_started) {
      b_started = now;
      cable_at_b = at_cable.size();
    } else if (!closed && s == SpeakerState::Foreign) {
      closed = now;
      cable_at_close = at_cable.size();
    }
    // Waits half a second past the signal so that the end of B can reach the cable.
    if (p >= end_at + 24000) {
      cable_at_end = at_cable.size();
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Both are stopped before the recorded samples are read, so the buffer no longer grows under the
  // reference.
  engine.stop();
  at_cable.stop();
  const std::vector<float>& heard = at_cable.samples();

  auto show = [](const char* who, const std::vector<int32_t>& sims) {
    std::printf("similarities of %s:", who);
    for (int32_t v : sims) std::printf(" %.3f", double(v) / 1000.0);
    std::printf("\n");
  };
  show("A", sims_a);
  show("B", sims_b);
  // A is never attenuated: the gate stays at unity unless the verdict is Foreign.
  EXPECT_FALSE(foreign_during_a) << "the enrolled voice was judged foreign";
  ASSERT_TRUE(b_started.has_value());
  ASSERT_TRUE(closed.has_value()) << "the other voice was never judged foreign";
  const double seconds_of_b = std::chrono::duration<double>(*closed - *b_started).count();
  const size_t a_from = cable_at_b > live_a.size() ? cable_at_b - 48000 - live_a.size() : 0;
  // Leaves out the first two seconds of A and the pause before B. With 6 s of A (288000 samples)
  // and cable_at_b = 350000, a_from is 14000 and the range runs from 110000 to 302000.
  const float a_db = rms_db(heard, a_from + 96000, cable_at_b - 48000);
  const float b_open_db = rms_db(heard, cable_at_b, cable_at_close);
  // Starts half a second after the verdict, to leave out audio still on its way and the gate's own
  // transition.
  const float b_closed_db = rms_db(heard, cable_at_close + 24000, cable_at_end);
  std::printf("B passed for %.2f s before the gate closed; on the cable: A %.1f dB, B before %.1f dB, "
              "B after %.1f dB (%.1f dB lower); similarity now %.3f\n",
              seconds_of_b, double(a_db), double(b_open_db), double(b_closed_db), double(b_open_db - b_closed_db),
              double(vl->similarity->load()) / 1000.0);
  EXPECT_LT(seconds_of_b, 6.0);
  // 6 dB is about half the amplitude.
  EXPECT_GT(b_open_db - b_closed_db, 6.0f);
}

}  // namespace
}  // namespace nuvela::voicelock
