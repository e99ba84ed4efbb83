// Starting and cancelling calibration runs, and reading the stored report back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/src/commands/calibration.h"
#include "app/tests/commands/fake_app.h"
#include "engine/src/calibration/report.h"

namespace nuvela::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs outlive the command that starts them: the handle they get must outlive the test.
testing::FakeApp& shared_app() {
  // Built on first use and never deleted, so no destructor pulls it away at exit from a run that
  // is still going.
  static testing::FakeApp* app = new testing::FakeApp();
  return *app;
}

// Fields not set here keep their defaults, so the report is complete enough to be written out and
// read back.
calibration::CalibrationReport sample_report() {
  calibration::CalibrationReport r;
  r.device_name = "Micro USB";
  r.date = "1765000000";
  r.score = 71;
  r.hardware_score = 80;
  r.environment_score = 65;
  r.speech_score = 68;
  r.recommendations = {"Rapprochez-vous du micro."};
  r.signal.rms_db = -23.5f;
  r.environment.distance = calibration::Distance::Medium;
  r.speech.fundamental_freq_hz = 140.0f;
  return r;
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(CalibrationCommands, EachStartRaisesThePreviousRunsFlagAndInstallsAFreshOne) {
  app::CalibrationCancelFlag cancel(std::make_shared<std::atomic<bool>>(false));
  // Holding the shared pointer keeps the old flag alive after it is replaced. It can still be read
  // below, and a new flag cannot reuse its address and look like the same one.
  const app::CancelFlag initial = *cancel.lock();
  testing::FakeApp& app = shared_app();
  // Other tests use the same application, so the final events are counted from here rather than
  // from zero.
  const size_t events_before = app.events_sent().size();

  ASSERT_TRUE(start_calibration(app, cancel, "").ok());
  const app::CancelFlag first = *cancel.lock();
  ASSERT_TRUE(start_calibration(app, cancel, "Micro USB").ok());
  const app::CancelFlag second = *cancel.lock();

  EXPECT_TRUE(initial->load());
  // These compare pointers, not values: each start must install another flag object, not clear the
  // one in place.
  EXPECT_NE(first, initial);
  EXPECT_TRUE(first->load());   // the first run stops at its next tick
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->load());  // the second runs on
  // Every run ends with one final event of its own.
  EXPECT_GE(app.wait_for_events(events_before + 2, 5s).size(), events_before + 2);
}

TEST(CalibrationCommands, CancelMarksOnlyTheInstalledFlag) {
  app::CalibrationCancelFlag cancel(std::make_shared<std::atomic<bool>>(false));
  // Nothing running: the reply is null and the initial flag is marked.
  Result<Json> r = cancel_calibration(cancel);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().is_null());
  EXPECT_TRUE((*cancel.lock())->load());
  // A later run gets a cleared flag of its own.
  ASSERT_TRUE(start_calibration(shared_app(), cancel, "").ok());
  // Had the start reused the flag marked above, the new run would be cancelled before it began.
  EXPECT_FALSE((*cancel.lock())->load());
}

TEST(CalibrationCommands, NoApplicationFolderStartsNothing) {
  testing::FakeApp app;
  app.break_app_data_dir();
  app::CalibrationCancelFlag cancel(std::make_shared<std::atomic<bool>>(false));
  const app::CancelFlag before = *cancel.lock();
  Result<Json> r = start_calibration(app, cancel, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no app config dir");
  // The failed start leaves the flag as it was, neither replaced nor raised, so a run already
  // going would not be cancelled by it.
  EXPECT_EQ(*cancel.lock(), before);
  EXPECT_FALSE(before->load());
  // Reading without a folder gives null as a success, not an error.
  EXPECT_TRUE(get_last_calibration(app)->is_null());
}

TEST(CalibrationCommands, LastReportIsTheStoredOneOrNull) {
  testing::FakeApp app;
  const fs::path file = app.dir() / "calibration.json";
  EXPECT_TRUE(get_last_calibration(app)->is_null());

  const calibration::CalibrationReport report = sample_report();
  write_text(file, report.to_pretty_json());
  Result<Json> got = get_last_calibration(app);
  ASSERT_TRUE(got.ok());
  // The file holds the indented form and the expected value comes from the compact one; both are
  // parsed, so layout does not count.
  EXPECT_EQ(got.value(), Json::parse(calibration::CalibrationReport::to_compact_json(report)));
  ASSERT_EQ(got.value().size(), 11u);
  EXPECT_EQ(got.value().begin().key(), "device_name");
  EXPECT_EQ(got.value()["device_name"], "Micro USB");

  Json without_speech = Json::parse(report.to_pretty_json());
  without_speech.erase("speech");
  // In turn: a missing section, extra text after a valid report, a byte that is not valid UTF-8,
  // an empty file and a cut-off object.
  for (const std::string& damaged : {without_speech.dump(), report.to_pretty_json() + " {}",
                                     std::string("{\"device_name\": \"\xff\"}"), std::string(), std::string("{")}) {
    SCOPED_TRACE(damaged.substr(0, 40));
    write_text(file, damaged);
    Result<Json> r = get_last_calibration(app);
    ASSERT_TRUE(r.ok());
    // A damaged file gets the same answer as a missing one, so the caller has a single "no report"
    // case.
    EXPECT_TRUE(r.value().is_null());
  }
}

}  // namespace
}  // namespace nuvela::commands
