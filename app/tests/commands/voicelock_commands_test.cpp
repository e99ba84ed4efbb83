// Voice Lock status, switch and download with our speaker network, served by a local HTTPS server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/src/commands/voicelock.h"
#include "app/tests/commands/fake_app.h"
#include "engine/src/voicelock/state.h"
#include "engine/src/voicelock/voiceprint.h"
#include "platform/net/testing/https_server_suite.h"

namespace nuvela::commands {
namespace {

namespace fs = std::filesystem;
using net::testing::Reply;

constexpr const char* kPath = "/artifacts/models/speaker_resnet34.onnx";

// A missing file reads as an empty string, so callers that need content check for it.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets its own scratch folder and engine state, so it begins without a model or a
// voiceprint.
class VoiceLockCommands : public net::testing::HttpsServerSuite<> {
 protected:
  // Serves `body` as the model, expecting `digest` (by default the body's own).
  ModelSource serve(const std::string& body) {
    Reply r;
    r.body = body;
    server_->set_reply(kPath, r);
    ModelSource s;
    s.url = server_->base_url() + kPath;
    // Computed from the body itself, so the digest check passes whatever the body holds; a bad
    // body is then left for the model loader to refuse.
    s.sha256 = sha256_hex(body);
    s.ca_file = server_->ca_file();
    return s;
  }
  // The lock lasts only for this expression. The shared pointer keeps the object alive after it,
  // so a test can hold the result while a command takes the lock.
  std::shared_ptr<voicelock::VoiceLockState> vl() { return state.lock()->engine.voicelock(); }

  testing::FakeApp app;
  app::EngineState state{app::startup_engine_config()};
  const std::string model_ = read_file(fs::path(NUVELA_SOURCE_DIR) / "engine/models/speaker_resnet34.onnx");
};

TEST_F(VoiceLockCommands, StatusAndSwitchFollowWhatIsInstalled) {
  EXPECT_EQ(voicelock_status(state)->dump(),
            R"({"model_present":false,"enrolled":false,"enabled":false,"similarity":0.0})");
  // The model is checked before the voiceprint: with both absent, the message is about the model.
  EXPECT_EQ(voicelock_set_enabled(state, true).error().message(), "Modèle vocal non installé.");

  // Stops here if the model file could not be read, before an empty body is served as a model.
  ASSERT_FALSE(model_.empty());
  Result<Json> downloaded = voicelock_download_model(app, state, serve(model_));
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().message();
  EXPECT_TRUE(downloaded.value().is_null());
  EXPECT_EQ(voicelock_status(state)->dump(),
            R"({"model_present":true,"enrolled":false,"enabled":false,"similarity":0.0})");
  EXPECT_EQ(voicelock_set_enabled(state, true).error().message(), "Voix non enrôlée — lancez une calibration.");

  voicelock::Voiceprint print;
  // 256 values of 0.0625 give a vector of length 1, since 256 * 0.0625 * 0.0625 = 1.
  print.embedding.assign(256, 0.0625f);
  print.segments = 4;
  // Installed directly, so the switch can be tested without a calibration.
  vl()->set_voiceprint(print);
  // Held in thousandths: 734 is reported as 0.734.
  vl()->similarity->store(734);
  ASSERT_TRUE(voicelock_set_enabled(state, true).ok());
  EXPECT_EQ(voicelock_status(state)->dump(),
            R"({"model_present":true,"enrolled":true,"enabled":true,"similarity":0.734})");

  // Off twice: both succeed, each starts the worker afresh; the last similarity stays.
  vl()->verdict->store_state(voicelock::SpeakerState::Foreign);
  // Read after switching on, so the difference of 2 below belongs to the two switch-offs alone.
  const uint32_t generation = vl()->generation.load();
  ASSERT_TRUE(voicelock_set_enabled(state, false).ok());
  ASSERT_TRUE(voicelock_set_enabled(state, false).ok());
  EXPECT_EQ(vl()->generation.load(), generation + 2);
  // The Foreign verdict stored above must not outlast the switch-off.
  EXPECT_EQ(vl()->verdict->load_state(), voicelock::SpeakerState::Unknown);
  EXPECT_EQ(voicelock_status(state)->dump(),
            R"({"model_present":true,"enrolled":true,"enabled":false,"similarity":0.734})");
}

TEST_F(VoiceLockCommands, DownloadLoadsTheModelAndTheStoredVoiceprint) {
  // A damaged voiceprint does not fail the command.
  std::ofstream(app.dir() / "voiceprint.json") << "{not json";
  const ModelSource source = serve(model_);
  ASSERT_TRUE(voicelock_download_model(app, state, source).ok());
  // The command succeeded although the stored voiceprint was unreadable; it just leaves no voice
  // enrolled.
  EXPECT_FALSE(vl()->enrolled.load());
  EXPECT_EQ(read_file(app.dir() / "models" / "speaker_resnet34.onnx"), model_);

  // With the file in place nothing is fetched; the voiceprint now on disk is installed.
  voicelock::Voiceprint print;
  print.embedding.assign(256, 0.0625f);
  print.segments = 3;
  ASSERT_TRUE(voicelock::write_voiceprint_file(app.dir() / "voiceprint.json", print).ok());
  // Both counters are read right before the second call, so only its effect is measured.
  const size_t requests = server_->requests().size();
  const uint32_t generation = vl()->generation.load();
  ASSERT_TRUE(voicelock_download_model(app, state, source).ok());
  EXPECT_EQ(server_->requests().size(), requests);
  EXPECT_TRUE(vl()->enrolled.load());
  // Only growth is required, not a certain number of steps.
  EXPECT_GT(vl()->generation.load(), generation);
}

// The served digest matches the body, so the download passes and the refusal comes from loading
// the file. The path in the message changes with the scratch folder, hence the prefix test.
TEST_F(VoiceLockCommands, AFileThatIsNoModelIsRefusedByTheLoader) {
  Result<Json> r = voicelock_download_model(app, state, serve("the right digest, but no network"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("Cannot load speaker model at ", 0), 0u) << r.error().message();
  EXPECT_FALSE(vl()->model_loaded.load());
}

TEST_F(VoiceLockCommands, NoApplicationFolder) {
  app.break_app_data_dir();
  Result<Json> r = voicelock_download_model(app, state, serve(model_));
  ASSERT_FALSE(r.ok());
  // The handle's own error must reach the page unchanged.
  EXPECT_EQ(r.error().message(), "no app config dir");
}

}  // namespace
}  // namespace nuvela::commands
