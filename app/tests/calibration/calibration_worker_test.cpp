// The calibration worker against the test sound server (tools/sound_server.sh): the test
// microphone hears what the test plays into "Virtual Mic Feed"; events go to a recording sink.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/src/calibration_worker.h"
#include "engine/src/voicelock/voiceprint.h"
#include "engine/tests/sound_streams.h"
#include "platform/audio/tests/sound_server.h"

namespace nuvela::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the calibration worker from start to end while synthetic speech plays into a virtual feed
// that the test microphone hears. The fixture builds a new engine and a temporary folder, and
// points a target at the engine, a voiceprint path and a recording sink. The server tests call the
// worker, then check the sequence of recorded events, the files in the folder and the engine's
// pipeline settings. A run may emit from another thread, so the sink guards its list with a mutex.
// The last test needs no sound server and checks the exact text of the progress payloads.
class Sink final : public app::EventSink {
 public:
  void emit(std::string_view event, const app::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    changed_.notify_all();
  }
  // Returns a copy made under the lock, so a caller can walk the list while a run is still adding
  // to it.
  std::vector<std::pair<std::string, app::Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The run's final event, once it came.
  bool wait_final(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate scans the whole list each time, so a final event that came before the wait
    // began is found too. On timeout the result is false.
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& [name, v] : events_) {
        if (name != "calibration-progress") continue;
        const std::string type = v.value("type", "");
        if (type == "done" || type == "error" || type == "cancelled") return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, app::Json>> events_;
};

// Reduces each event to one word: the payload's type for a progress event, the event's own name
// for the rest. A full run then reads "recording", ..., "analyzing", "voicelock-enrolled", "done".
std::vector<std::string> types(const std::vector<std::pair<std::string, app::Json>>& events) {
  std::vector<std::string> out;
  for (const auto& [name, v] : events)
    out.push_back(name == "calibration-progress" ? v.value("type", "?") : name);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// French speech from espeak-ng at 48 kHz, peak -8 dBFS; empty when the tools are missing.
std::vector<float> spoken(const std::string& text) {
  std::vector<float> out;
  // The text stands between double quotes in the shell command, so the apostrophe in "aujourd'hui"
  // passes through unchanged. sox writes raw 32-bit mono floats, which is why the pipe can be read
  // straight into a float buffer.
  const std::string cmd = "espeak-ng -v fr -s 150 --stdout \"" + text +
                          "\" 2>/dev/null | sox -q -t wav - -t raw -r 48000 -e floating-point -b 32 -c 1 - "
                          "norm -8 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  float buf[4096];
  size_t n;
  while ((n = std::fread(buf, sizeof(float), 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
  // The shell reports the status of the pipeline's last command, sox. If it is not zero, samples
  // already read are dropped, so callers have just the empty vector to test for.
  if (::pclose(p) != 0) out.clear();
  return out;
}

const char kReading[] =
    "Bonjour, je lis ce texte pour regler mon microphone. Le temps est calme aujourd'hui, et la maison est "
    "silencieuse. Je parle a voix normale, sans me presser, comme pendant un appel. Ensuite je continue "
    "encore un peu, pour que la lecture dure assez longtemps.";

class CalibrationWorkerOnSoundServer : public nuvela::testing::SoundServerTest {
 protected:
  void SetUp() override {
    SoundServerTest::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so this one has to stop by
    // itself.
    if (IsSkipped()) return;
    // The process id keeps test processes running side by side out of each other's folder;
    // remove_all clears what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("nuvela-calworker-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    engine_ = std::make_shared<app::EngineState>(app::startup_engine_config());
    target_.events = &sink_;
    target_.engine = engine_;
    target_.voiceprint_path = dir_ / "voiceprint.json";
  }
  void TearDown() override {
    feed_.reset();
    // engine_ is still null when SetUp stopped at a skip.
    if (engine_) engine_->lock()->engine.stop();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
    SoundServerTest::TearDown();
  }
  bool play(std::vector<float> signal) {
    std::optional<audio::Device> sink = test::find_device("Virtual Mic Feed");
    if (!sink) return false;
    // The member keeps the feed alive after this call returns, so the signal can go on playing
    // while the worker records.
    feed_ = std::make_unique<test::Feed>(*sink, std::move(signal), 0);
    return feed_->play();
  }

  fs::path dir_;
  Sink sink_;
  std::shared_ptr<app::EngineState> engine_;
  CalibrationTarget target_;
  std::unique_ptr<test::Feed> feed_;
};

TEST_F(CalibrationWorkerOnSoundServer, AReadingIsMeasuredAppliedEnrolledAndStored) {
  std::vector<float> speech = spoken(kReading);
  if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
  // The reading from 0.5 s on, repeated to fill the 15 s.
  std::vector<float> x(size_t(16 * 48000), 0.0f);
  // k wraps at the end of the speech: a 10 s clip (480,000 samples) would start at sample 24,000,
  // start again at 504,000 and be cut at 768,000. The buffer lasts 16 s, one second more than the
  // recording.
  for (size_t i = 24000, k = 0; i < x.size(); ++i, k = (k + 1) % speech.size()) x[i] = speech[k];
  ASSERT_TRUE(play(std::move(x)));

  const fs::path model = fs::path(NUVELA_SOURCE_DIR) / "engine/models/speaker_resnet34.onnx";
  std::shared_ptr<voicelock::VoiceLockState> vl = engine_->lock()->engine.voicelock();
  // Enrolment is expected below only if the model file exists and also loads; otherwise the run
  // must finish without it.
  const bool with_model = fs::exists(model) && vl->load_model(model).ok();
  const PipelineConfig before = engine_->lock()->engine.pipeline_config();
  {
    // The block releases the engine lock before the worker is called, since the worker is given
    // the same EngineState.
    auto e = engine_->lock();
    ASSERT_TRUE(e->engine.start().ok());
  }

  const auto start = std::chrono::steady_clock::now();
  // The worker runs on this thread, so the events are complete when it returns. Its cancel flag is
  // never raised, and with no device name given the report must name "Test Microphone".
  run_calibration_with(target_, std::make_shared<std::atomic<bool>>(false), std::nullopt, dir_ / "calibration.json");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const auto events = sink_.events();
  const std::vector<std::string> t = types(events);
  size_t recording = 0;
  while (recording < t.size() && t[recording] == "recording") ++recording;
  // 15 s in steps of 500 ms make 30 ticks, and 27 to 31 are accepted. This has to be an ASSERT:
  // with a count of zero, the index recording - 1 below would wrap around.
  ASSERT_GE(recording, 27u);  // one per 500 ms sleep, which a loaded machine stretches
  EXPECT_LE(recording, 31u);
  // However many ticks came, the last one must report the full 15 s.
  EXPECT_EQ(events[recording - 1].second["elapsed"].get<double>(), 15.0);
  EXPECT_EQ(events[0].second.dump().substr(0, 11), "{\"elapsed\":");
  std::vector<std::string> tail(t.begin() + ptrdiff_t(recording), t.end());
  if (with_model) EXPECT_EQ(tail, (std::vector<std::string>{"analyzing", "voicelock-enrolled", "done"}));
  else EXPECT_EQ(tail, (std::vector<std::string>{"analyzing", "done"}));
  ASSERT_FALSE(events.empty());
  const app::Json& done = events.back().second;
  ASSERT_EQ(done.value("type", ""), "done");
  EXPECT_EQ(done["report"]["device_name"], "Test Microphone");
  EXPECT_EQ(done.dump().substr(0, 10), "{\"report\":");

  // The stored report is the one the page got, and the engine took its settings.
  std::optional<calibration::CalibrationReport> stored = calibration::CalibrationReport::load(dir_ / "calibration.json");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(app::Json::parse(stored->to_value().dump()), done["report"]);
  EXPECT_EQ(engine_->lock()->engine.pipeline_config(), stored->pipeline_config);
  EXPECT_NE(stored->pipeline_config, before) << "the reading derived the default settings";
  if (with_model) {
    std::optional<voicelock::Voiceprint> vp = voicelock::read_voiceprint_file(dir_ / "voiceprint.json");
    ASSERT_TRUE(vp.has_value());
    // vl was fetched before the run, so the enrolment must show in that same object.
    EXPECT_TRUE(vl->enrolled.load());
    EXPECT_GE(vp->segments, 2u);
    std::printf("calibration %.1f s, score %u, voiceprint of %u segments, self-similarity %.3f +- %.3f\n", took,
                stored->score, vp->segments, double(vp->self_similarity_mean.value_or(NAN)),
                double(vp->self_similarity_std.value_or(NAN)));
  } else {
    EXPECT_FALSE(fs::exists(dir_ / "voiceprint.json"));
  }
}

TEST_F(CalibrationWorkerOnSoundServer, FailuresAndCancelsLeaveThePreviousFilesAlone) {
  const std::string old_report = "{\"previous\": true}\n";
  const std::string old_voiceprint = "[0.6,0.8]";
  std::ofstream(dir_ / "calibration.json") << old_report;
  std::ofstream(dir_ / "voiceprint.json") << old_voiceprint;
  const PipelineConfig before = engine_->lock()->engine.pipeline_config();

  // A microphone that does not exist: one "error" with the lookup's text, nothing else.
  run_calibration_with(target_, std::make_shared<std::atomic<bool>>(false), std::string("Micro Fantome"),
                  dir_ / "calibration.json");
  EXPECT_EQ(types(sink_.events()), std::vector<std::string>{"error"});
  EXPECT_EQ(sink_.events().back().second.dump(), R"({"message":"Input device 'Micro Fantome' not found","type":"error"})");

  // A cancel after 1.2 s of recording: "cancelled" at the next tick.
  Sink cancelled_sink;
  // The copy shares the engine and the voiceprint path, but has its own sink, so the "error" event
  // from the run above stays out of the counts below.
  CalibrationTarget target = target_;
  target.events = &cancelled_sink;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::thread run([&] { run_calibration_with(target, flag, std::nullopt, dir_ / "calibration.json"); });
  std::this_thread::sleep_for(1200ms);
  flag->store(true);
  const auto raised = std::chrono::steady_clock::now();
  // An EXPECT, not an ASSERT: returning here would destroy a thread that is still joinable, which
  // ends the process.
  EXPECT_TRUE(cancelled_sink.wait_final(2s));
  const auto ended = std::chrono::steady_clock::now();
  run.join();
  // Ticks fall near 0.5 s and 1.0 s, so a flag raised at 1.2 s should be seen near 1.5 s, about
  // 300 ms later.
  EXPECT_LT(ended - raised, 1500ms);  // the next tick, with room for a loaded machine
  // At most the two ticks before the cancel, then "cancelled" last.
  const std::vector<std::string> t = types(cancelled_sink.events());
  ASSERT_FALSE(t.empty());
  EXPECT_LE(t.size(), 3u);
  EXPECT_EQ(t.back(), "cancelled");
  for (size_t i = 0; i + 1 < t.size(); ++i) EXPECT_EQ(t[i], "recording");
  EXPECT_EQ(cancelled_sink.events().back().second.dump(), R"({"type":"cancelled"})");

  EXPECT_EQ(read_file(dir_ / "calibration.json"), old_report);
  EXPECT_EQ(read_file(dir_ / "voiceprint.json"), old_voiceprint);
  EXPECT_EQ(engine_->lock()->engine.pipeline_config(), before);
}

// 0.5 and 15.0 are exact in binary and print short. 0.50012f is not, and once widened to double it
// prints the digits of the nearest float, 0.5001199841499329.
TEST(CalibrationProgress, PayloadsPrintTheirKeysInOrderAndWidenTheElapsedFloat) {
  EXPECT_EQ(recording_progress(0.5f, 15.0f).dump(), R"({"elapsed":0.5,"total":15.0,"type":"recording"})");
  EXPECT_EQ(recording_progress(0.50012f, 15.0f).dump(),
            R"({"elapsed":0.5001199841499329,"total":15.0,"type":"recording"})");
  EXPECT_EQ(analyzing_progress().dump(), R"({"type":"analyzing"})");
  EXPECT_EQ(error_progress("x").dump(), R"({"message":"x","type":"error"})");
}

}  // namespace
}  // namespace nuvela::commands
