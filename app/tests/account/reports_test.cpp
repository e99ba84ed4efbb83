/*
 * Checks the two kinds of report sent to the service: the call report made from counters and a
 * session's quality record, and the error report for a failed start. The CallReport tests call the
 * pure builder and compare its JSON text, covering rounding, limits and left-out members. The
 * ServiceTest ones go through the sending functions, which answer whether a report was sent off;
 * the requests arrive later, so the tests wait for them. A call report needs a recorded session
 * start, which each stop uses up.
 */
#include <cmath>

#include "app/src/account/reports.h"
#include "app/tests/account/account_fixture.h"

namespace nuvela::account::testing {
namespace {

using net::testing::Reply;
using namespace std::chrono_literals;

// The values are picked so that rounding shows, and tests change single members of this full
// record to reach the edge cases.
SessionSnapshot full_session() {
  SessionSnapshot s;
  s.quality.noise_p50_db = -42.5f;
  s.quality.noise_p95_db = -30.4f;
  s.quality.snr_in_db = 12.34f;
  s.quality.snr_out_db = 20.0f;
  s.quality.speech_ratio = 0.4567f;
  s.quality.clip_ratio = 0.01234f;
  s.quality.cpu_pct = 3.27f;
  s.quality.mic_transport = "usb";
  s.quality.mic_rate = 48000;
  // The first score lies above the cap of 100, so the report carries calib_speech as 100; the
  // other two pass unchanged.
  s.scores = CalibrationScores{250, 80, 100};
  return s;
}

std::string report_text(double duration_s, const MetricsValues& m, const std::optional<SessionSnapshot>& s,
                        SessionStart start = {}) {
  return json_text(call_report(start, duration_s, m, std::nullopt, false, s));
}

// Counters are reported as the difference from the session start: 700 - 100 gives 600 drops and 9
// - 4 gives 5 underruns. Drift and noise are rounded to whole numbers with halves away from zero,
// so -3.5 becomes -4.0 and -42.5 becomes -43.0. Signal-to-noise and cpu keep one decimal,
// speech_ratio three and clip_ratio four. Rounded values stay floats, which is why 12.3 is written
// as 12.300000190734863.
TEST(CallReport, MembersOrderAndRounding) {
  MetricsValues m;
  m.latency_us = 1234;
  m.dropped_frames = 700;
  m.output_underruns = 9;
  m.drift_ppm = -3.5f;
  SessionStart start{100, 4, {}};
  EXPECT_EQ(report_text(10.0, m, full_session(), start),
            R"({"app_version":"0.3.3","avg_latency_ms":1234,"calib_env":80,"calib_hw":100,"calib_speech":100,)"
            R"("clip_ratio":0.012299999594688416,"cpu_pct":3.299999952316284,"drift_ppm":-4.0,"dropped_frames":600,)"
            R"("duration_s":10.0,"mic_rate":48000,"mic_transport":"usb","noise_p50_db":-43.0,"noise_p95_db":-30.0,)"
            R"("quality":40.0,"snr_in_db":12.300000190734863,"snr_out_db":20.0,"speech_ratio":0.4570000171661377,)"
            R"("strength":null,"underruns":5,"voice_lock":false})");

  // Without a quality record: the seven members that are always there.
  EXPECT_EQ(json_text(call_report({}, 7.25, MetricsValues{}, "high", std::nullopt, std::nullopt)),
            R"({"app_version":"0.3.3","avg_latency_ms":0,"dropped_frames":0,"duration_s":7.25,"quality":100.0,)"
            R"("strength":"high","voice_lock":null})");
}

TEST(CallReport, FiguresAtTheirLimits) {
  struct Case {
    const char* what;
    // Changes whichever of the four inputs the row is about; the rest keep the defaults set in the
    // loop.
    std::function<void(MetricsValues&, SessionSnapshot&, SessionStart&, double&)> set;
    std::string key;
    std::string written;  // "" : absent
  };
  // Counters below their start value give 0 (3 - 9 does not wrap around), drift is held within
  // 10000 either way, cpu within 0 to 1000, and a score at 100 at most. A figure that is missing,
  // NaN or infinite is left out and not written as null, and so are a zero rate and an empty
  // transport.
  const Case cases[] = {
      {"many drops", [](auto& m, auto&, auto&, double& d) { m.dropped_frames = 10000; d = 5.0; }, "quality", "0.0"},
      {"counter went back", [](auto& m, auto&, auto& st, auto&) { m.dropped_frames = 3; st.dropped_frames_at_start = 9; },
       "dropped_frames", "0"},
      {"underruns went back",
       [](auto& m, auto&, auto& st, auto&) { m.output_underruns = 1; st.underruns_at_start = 2; }, "underruns", "0"},
      {"drift high", [](auto& m, auto&, auto&, auto&) { m.drift_ppm = 25000.0f; }, "drift_ppm", "10000.0"},
      {"drift low", [](auto& m, auto&, auto&, auto&) { m.drift_ppm = -25000.0f; }, "drift_ppm", "-10000.0"},
      {"drift half", [](auto& m, auto&, auto&, auto&) { m.drift_ppm = 2.5f; }, "drift_ppm", "3.0"},
      {"drift nan", [](auto& m, auto&, auto&, auto&) { m.drift_ppm = NAN; }, "drift_ppm", ""},
      {"cpu high", [](auto&, auto& s, auto&, auto&) { s.quality.cpu_pct = 1234.56f; }, "cpu_pct", "1000.0"},
      {"cpu negative", [](auto&, auto& s, auto&, auto&) { s.quality.cpu_pct = -2.0f; }, "cpu_pct", "0.0"},
      {"cpu missing", [](auto&, auto& s, auto&, auto&) { s.quality.cpu_pct.reset(); }, "cpu_pct", ""},
      {"snr infinite", [](auto&, auto& s, auto&, auto&) { s.quality.snr_in_db = INFINITY; }, "snr_in_db", ""},
      {"noise missing", [](auto&, auto& s, auto&, auto&) { s.quality.noise_p50_db.reset(); }, "noise_p50_db", ""},
      {"rate zero", [](auto&, auto& s, auto&, auto&) { s.quality.mic_rate = 0; }, "mic_rate", ""},
      {"no transport", [](auto&, auto& s, auto&, auto&) { s.quality.mic_transport.clear(); }, "mic_transport", ""},
      {"no scores", [](auto&, auto& s, auto&, auto&) { s.scores.reset(); }, "calib_hw", ""},
      {"score 250", [](auto&, auto& s, auto&, auto&) { s.scores->environment = 250; }, "calib_env", "100"},
  };
  for (const Case& c : cases) {
    MetricsValues m;
    // Fresh inputs for each row, so one row's change cannot reach the next.
    SessionSnapshot s = full_session();
    SessionStart start;
    double duration = 10.0;
    c.set(m, s, start, duration);
    auto report = call_report(start, duration, m, std::nullopt, true, s);
    if (c.written.empty()) {
      EXPECT_FALSE(report.contains(c.key)) << c.what;
    } else {
      // This must stop the test before the lookup below: operator[] on a non-const JSON object
      // would insert a null for a missing key.
      ASSERT_TRUE(report.contains(c.key)) << c.what;
      EXPECT_EQ(json_text(report[c.key]), c.written) << c.what;
    }
  }
}

TEST_F(ServiceTest, ErrorReports) {
  // Quotes, control characters, text beyond ASCII and a byte that is not UTF-8: each must still
  // give a valid JSON body.
  const std::string awkward[] = {
      "Input device 'Micro \"USB\"' not found",
      "ligne 1\nligne 2\t\\ fin \x01",
      "Erreur du flux micro : périphérique occupé — réessayez",
      "octet \xFF invalide",
  };
  server_->set_reply("/api/errors", Reply::json(500, "ignored"));
  auto state = this->state();
  for (const std::string& text : awkward) EXPECT_TRUE(report_start_failure(*state, text));
  logged_in_as("tok-err", "a@x");
  // A second state, read after the account file was written. The first one remains logged out, so
  // its four reports carry no Authorization header and this one does.
  auto in = this->state();
  EXPECT_TRUE(report_start_failure(*in, "Failed to start input stream"));

  auto req = wait_sent(5);
  ASSERT_EQ(req.size(), 5u);
  std::vector<std::string> bodies;
  for (const auto& r : req) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/errors");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The message tells which state sent the request; the position in the list does not, since the
    // order of arrival is not relied on.
    bool logged_in = r.body.find("Failed to start input stream") != std::string::npos;
    EXPECT_EQ(r.header("Authorization"), logged_in ? std::optional<std::string>("Bearer tok-err") : std::nullopt);
    bodies.push_back(r.body);
  }
  auto has = [&](const std::string& body) { return std::find(bodies.begin(), bodies.end(), body) != bodies.end(); };
  EXPECT_TRUE(has(R"({"app_version":"0.3.3","context":"start_engine","message":"Input device 'Micro \"USB\"' not found","os":"linux"})"));
  EXPECT_TRUE(has(R"({"app_version":"0.3.3","context":"start_engine","message":"ligne 1\nligne 2\t\\ fin \u0001","os":"linux"})"));
  EXPECT_TRUE(has(R"({"app_version":"0.3.3","context":"start_engine","message":"Erreur du flux micro : périphérique occupé — réessayez","os":"linux"})"));
  EXPECT_TRUE(has("{\"app_version\":\"0.3.3\",\"context\":\"start_engine\",\"message\":\"octet \xEF\xBF\xBD invalide\",\"os\":\"linux\"}"));
  EXPECT_EQ(log_.text(), "");
}

TEST_F(ServiceTest, SessionReports) {
  logged_in_as("tok-call", "a@x");
  auto state = this->state();
  server_->set_reply("/api/calls", Reply::json(200, "{}"));
  MetricsValues m;
  m.dropped_frames = 5;
  // Later stops are given as offsets from this instant, so a session of 60 s is tested without
  // waiting.
  Instant t0 = now();

  // No session opened: nothing.
  EXPECT_FALSE(send_call_report(*state, m, std::nullopt, true, full_session(), t0));
  // 4.9 s: nothing, and the record is gone.
  record_session_start(*state, 0, 0, t0);
  EXPECT_FALSE(send_call_report(*state, m, std::nullopt, true, full_session(), t0 + 4900ms));
  // Long enough to be reported, yet refused: the call before has already taken the start record.
  EXPECT_FALSE(send_call_report(*state, m, std::nullopt, true, full_session(), t0 + 60s));
  // 5.0 s: one report, with the token read at the stop.
  record_session_start(*state, 2, 0, t0);
  EXPECT_TRUE(send_call_report(*state, m, std::nullopt, false, full_session(), t0 + 5s));
  auto req = wait_sent(1);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].method, "POST");
  EXPECT_EQ(req[0].path, "/api/calls");
  EXPECT_EQ(req[0].header("Authorization"), "Bearer tok-call");
  EXPECT_EQ(req[0].header("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(req[0].body);
  // nlohmann::json keeps object keys sorted, so writing the parsed body again gives the same text
  // only if it was sorted and compact already.
  EXPECT_EQ(req[0].body, json_text(body)) << "compact, keys in sorted order";
  // Seven members that are always there plus the 14 that full_session() supplies.
  EXPECT_EQ(body.size(), 21u);
  EXPECT_EQ(body["duration_s"], 5.0);
  // 5 drops at the stop minus the 2 recorded at the start.
  EXPECT_EQ(body["dropped_frames"], 3);
  EXPECT_EQ(body["strength"], nullptr);
  EXPECT_EQ(body["voice_lock"], false);

  // A session that ends logged out is never reported, not even after a later login.
  record_session_start(*state, 0, 0, t0);
  state->forget();
  EXPECT_FALSE(send_call_report(*state, m, std::nullopt, true, full_session(), t0 + 30s));
  state->replace_stored({"tok-later", "a@x"});
  // The stop while logged out used up the start record too, so the new token has nothing left to
  // report.
  EXPECT_FALSE(send_call_report(*state, m, std::nullopt, true, full_session(), t0 + 40s));
  // Gives a report sent by mistake time to arrive; without the pause the count could pass too
  // early.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(log_.text().find("tok-"), std::string::npos);
}

}  // namespace
}  // namespace nuvela::account::testing
