/*
 * Follows a command from its name to the reply text the page receives. The dispatcher looks the
 * name up, then answers inline or hands a task to a runner, and the result is encoded as JSON.
 * Most dispatcher tests use a runner that holds tasks until told to run them, which makes the
 * moment of each reply visible; one test uses the real task pool. Argument extraction and encoding
 * are also tested on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <set>

#include "app/src/dispatch/args.h"
#include "app/src/dispatch/dispatcher.h"
#include "app/tests/shell/fake_app.h"

namespace nuvela::app {
namespace {

using testing::FakeApp;
using testing::ManualRunner;

// The dispatcher is built from the three members above it, so they have to be declared first.
struct Fixture {
  FakeApp app;
  ManualRunner runner;
  ManagedState state;  // nothing registered unless a test registers it
  Dispatcher dispatcher{app, state, runner};
  std::vector<Reply> replies;

  // Returns whether the name was handled, not whether the command succeeded. A synchronous command
  // has added its reply by the time this returns; an asynchronous one adds it when the runner runs
  // its task. The callback points at this fixture, which must therefore outlive queued tasks.
  bool call(std::string name, Json args = Json::object()) {
    Call c{std::move(name), std::move(args), [this](Reply r) { replies.push_back(std::move(r)); }};
    return dispatcher.dispatch(c);
  }
};

TEST(CommandTable, HoldsTheThirtyFiveCommandsWithTheirThreads) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 35u);
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& e : table) {
    names.insert(e.name);
    sync += e.runs == Runs::Sync;
  }
  // The set drops duplicates, so 35 names from 35 entries means that none is repeated. The 21
  // synchronous commands and the 14 listed below make up the whole table.
  EXPECT_EQ(names.size(), 35u);
  EXPECT_EQ(sync, 21);
  for (const char* async_name : {"start_engine", "stop_engine", "select_input_device", "start_receive", "test_record",
                                 "test_play_original", "test_play_cleaned", "install_virtual_driver",
                                 "voicelock_download_model", "install_update", "account_login", "account_register",
                                 "account_logout", "account_referral"}) {
    // A name missing from the table stops the test here, before the pointer is used.
    ASSERT_NE(find_command(async_name), nullptr) << async_name;
    EXPECT_EQ(find_command(async_name)->runs, Runs::Async) << async_name;
  }
}

TEST(Dispatcher, NamesMatchExactlyOrAreNotHandled) {
  Fixture f;
  for (const char* name : {"Set_enabled", "SET_ENABLED", "set_enabled ", " set_enabled", "set_enable", "set_enabledx",
                           "", "plugin:window|show", "set-enabled"}) {
    // The argument is valid for set_enabled, so only the name can be the reason for refusal. An
    // unhandled name leaves neither a reply nor a task.
    EXPECT_FALSE(f.call(name, Json{{"enabled", true}})) << name;
  }
  EXPECT_TRUE(f.replies.empty());
  EXPECT_TRUE(f.runner.tasks.empty());
}

TEST(Dispatcher, RefusesAMissingOrMistypedArgumentBeforeTheBody) {
  Fixture f;
  // All startup state is registered, so a missing state cannot be what refuses these calls.
  f.state = startup_managed_state();
  struct Case {
    const char* command;
    Json args;
    const char* key;
  };
  const Case cases[] = {
      {"set_enabled", Json::object(), "enabled"},
      {"set_enabled", Json{{"enabled", 1}}, "enabled"},
      {"set_enabled", Json{{"enabled", "true"}}, "enabled"},
      {"set_enabled", Json(), "enabled"},  // no argument object at all
      {"set_strength", Json{{"strength", nullptr}}, "strength"},
      {"tray_set_state", Json{{"On", true}}, "on"},  // keys are case-sensitive too
      {"start_calibration", Json{{"device_name", "mic"}}, "deviceName"},  // camelCase key only
      {"system_mic_set", Json{{"enabled", nullptr}}, "enabled"},
  };
  for (const auto& c : cases) {
    f.replies.clear();
    // A refused call still counts as handled, and must get exactly one reply.
    ASSERT_TRUE(f.call(c.command, c.args)) << c.command;
    ASSERT_EQ(f.replies.size(), 1u) << c.command;
    EXPECT_FALSE(f.replies[0].ok);
    const std::string text = f.replies[0].value.get<std::string>();
    // The message names the key the command wants, not the one sent: for "On" it has to mention
    // "on".
    EXPECT_NE(text.find(c.key), std::string::npos) << text;
    EXPECT_NE(text.find(c.command), std::string::npos) << text;
  }
  // The tray command was refused before its body ran, so the application saw no change.
  EXPECT_TRUE(f.app.tray_states.empty());
}

TEST(Dispatcher, PassesArgumentsToTheBodyAndRepliesItsResult) {
  Fixture f;
  ASSERT_TRUE(f.call("tray_set_state", Json{{"on", true}, {"ignored", 3}}));
  // Set between the two calls, so the first succeeds and the second fails. Both bodies run, which
  // is why both tray states are recorded.
  f.app.tray_error = "icon refused";
  ASSERT_TRUE(f.call("tray_set_state", Json{{"on", false}}));
  f.app.minimized = true;
  ASSERT_TRUE(f.call("started_minimized"));
  ASSERT_EQ(f.replies.size(), 3u);
  EXPECT_EQ(f.app.tray_states, (std::vector<bool>{true, false}));
  EXPECT_TRUE(f.replies[0].ok);
  EXPECT_TRUE(f.replies[0].value.is_null());
  EXPECT_FALSE(f.replies[1].ok);
  // A failed command's value is the bare error text.
  EXPECT_EQ(f.replies[1].value, Json("icon refused"));
  EXPECT_EQ(f.replies[2].value, Json(true));
}

TEST(Dispatcher, StateNotRegisteredRefusesTheCall) {
  Fixture f;  // no account state: the setup hook has not registered it
  ASSERT_TRUE(f.call("account_status"));
  ASSERT_EQ(f.replies.size(), 1u);
  EXPECT_FALSE(f.replies[0].ok);
  // The reply names the state that is missing.
  EXPECT_NE(f.replies[0].value.get<std::string>().find("account"), std::string::npos);
}

TEST(Dispatcher, AsynchronousCommandsAnswerFromTheirTaskOnce) {
  Fixture f;
  f.state = startup_managed_state();
  // Both calls are bound to fail, one for its state and one for its argument. Even such errors may
  // not be answered inline; they come from the task.
  ASSERT_TRUE(f.call("account_login", Json{{"email", "a@b.c"}, {"password", "x"}}));  // no account state
  ASSERT_TRUE(f.call("select_input_device", Json::object()));                         // no name
  EXPECT_TRUE(f.replies.empty()) << "an asynchronous command answered inline";
  ASSERT_EQ(f.runner.tasks.size(), 2u);
  // The replies are checked in the order in which the tasks were queued.
  f.runner.run_all();
  ASSERT_EQ(f.replies.size(), 2u);
  EXPECT_FALSE(f.replies[0].ok);
  EXPECT_NE(f.replies[0].value.get<std::string>().find("account"), std::string::npos);
  EXPECT_FALSE(f.replies[1].ok);
  EXPECT_NE(f.replies[1].value.get<std::string>().find("`name`"), std::string::npos);
}

TEST(Dispatcher, RunsAsynchronousCommandsOnTheRuntime) {
  FakeApp app;
  ManagedState state;
  auto& pool = *new TaskPool();  // its workers are detached and outlive the test, as in the program
  Dispatcher d(app, state, pool);
  std::mutex m;
  std::condition_variable cv;
  int answered = 0;
  for (int i = 0; i < 3; ++i) {
    Call c{"account_logout", Json::object(), [&](Reply r) {
             // Nothing is registered in `state`, so each logout is refused; what matters here is
             // that the answer arrives from a worker.
             EXPECT_FALSE(r.ok);
             std::lock_guard lock(m);
             ++answered;
             // Notified with the lock held, so the waiting test can see the third answer, and go
             // on to destroy cv, only after this call has returned.
             cv.notify_all();
           }};
    ASSERT_TRUE(d.dispatch(c));
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return answered == 3; }));
  // One worker may serve all three calls, so no higher count can be expected.
  EXPECT_GE(pool.workers(), 1u);
}

TEST(Args, ExtractsEachKindOrNamesTheProblem) {
  const Json args = {{"flag", true}, {"text", "é"}, {"null", nullptr}, {"int", 10},
                     {"neg", -3},    {"real", 0.25}, {"big", 18446744073709551615ull}};
  Args a("cmd", args);
  EXPECT_EQ(a.boolean("flag").value(), true);
  EXPECT_EQ(a.string("text").value(), "é");
  EXPECT_EQ(a.number("int").value(), 10.0f);  // an integer is accepted for a number
  EXPECT_EQ(a.number("neg").value(), -3.0f);
  EXPECT_EQ(a.number("real").value(), 0.25f);
  // 18446744073709551615 is 2^64 - 1, which a float cannot hold; the nearest one is 2^64, hence
  // the tolerant comparison.
  EXPECT_FLOAT_EQ(a.number("big").value(), 1.8446744e19f);
  EXPECT_EQ(a.optional_string("text").value(), std::optional<std::string>("é"));
  // For an optional string null and a missing key both mean no value, but a value of the wrong
  // type is still an error. A required string refuses null.
  EXPECT_EQ(a.optional_string("null").value(), std::nullopt);
  EXPECT_EQ(a.optional_string("missing").value(), std::nullopt);

  EXPECT_FALSE(a.boolean("text").ok());
  EXPECT_FALSE(a.string("int").ok());
  EXPECT_FALSE(a.string("null").ok());
  EXPECT_FALSE(a.number("text").ok());
  EXPECT_FALSE(a.number("missing").ok());
  EXPECT_FALSE(a.optional_string("int").ok());
  EXPECT_EQ(a.boolean("missing").error().message(), "invalid argument `missing` of command `cmd`: missing");
}

TEST(Encoders, RepliesTravelInTheirEnvelope) {
  EXPECT_EQ(encode_reply(Reply::success(Json())), R"({"ok":true,"value":null})");
  EXPECT_EQ(encode_reply(Reply::failure("Invalid strength")), R"({"ok":false,"error":"Invalid strength"})");
  // Filled key by key because the order is part of the expected text: "logged_in" stays ahead of
  // "email", so keys are not sorted.
  Json status = Json::object();
  status["logged_in"] = false;
  status["email"] = nullptr;
  EXPECT_EQ(encode_reply(Reply::success(status)), R"({"ok":true,"value":{"logged_in":false,"email":null}})");
  // French text stays as it is; bytes that are not UTF-8 are replaced, never lost with the reply.
  EXPECT_EQ(encode_reply(Reply::failure("Modèle vocal non installé.")),
            "{\"ok\":false,\"error\":\"Modèle vocal non installé.\"}");
  // The byte FF cannot occur in UTF-8; it becomes the replacement character U+FFFD, written as EF
  // BF BD.
  EXPECT_EQ(encode_reply(Reply::failure("bad \xff")), "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD\"}");
  // A failing body replies its outermost message alone.
  EXPECT_EQ(Reply::from(Error("Failed to start input stream", Error("inner"))).value, Json("Failed to start input stream"));
}

TEST(Encoders, FloatsAreWrittenAsTheirShortestForm) {
  // Widened to a double, 0.1f is about 0.10000000149, and that is what a plain dump would print.
  // The shortest text that still identifies the float is wanted instead.
  EXPECT_EQ(f32(0.1f).dump(), "0.1");
  EXPECT_EQ(f32(23.4f).dump(), "23.4");
  EXPECT_EQ(f32(0.0f).dump(), "0.0");
  EXPECT_EQ(f32(1e-7f).dump(), "1e-07");
  // Values JSON cannot express become null, as in the metrics reply.
  EXPECT_EQ(f32(std::nanf("")).dump(), "null");
  EXPECT_EQ(f32(INFINITY).dump(), "null");
  // The short form loses nothing: narrowing the stored double gives back the same float.
  EXPECT_EQ(float(f32(0.3f).get<double>()), 0.3f);
}

}  // namespace
}  // namespace nuvela::app
