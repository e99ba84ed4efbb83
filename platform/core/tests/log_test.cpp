/*
 * Exercises the log from the filter text down to the written line. filter_from_env_value turns an
 * environment value into a Filter, format_line builds one line, and a Subscriber joins a filter, a
 * colour switch and a write function. The subscriber is shared by the whole process, so tests swap
 * it with replace_for_tests and clear it at the end. Ordinary macros and NV_RT_LOG reach the same
 * subscriber, the latter through a queue that a writer thread empties.
 */
#include "platform/core/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nuvela::log {
namespace {

// One row: an environment value, an event's level and target, and whether the filter lets that
// event through.
struct Case {
  const char* env;  // nullptr: unset
  Level level;
  const char* target;
  bool expected;
};

// A directive covers its own target and the paths below it after "::", so nuvela_engine=debug
// reaches nuvela_engine::pipeline but not nuvela_engine_extra. The more specific directive wins:
// with nuvela_engine=trace,nuvela_engine::pipeline=warn an Info event passes for latency and is
// held back for pipeline. A target without a level, such as murcore, lets even Trace through. A
// discarded value acts like an unset one, which means info.
TEST(LogFilter, FollowsNuvelaLogDirectives) {
  const Case cases[] = {
      {nullptr, Level::Info, "nuvela", true},
      {nullptr, Level::Debug, "nuvela", false},
      {"warn", Level::Info, "nuvela", false},
      {"warn", Level::Warn, "nuvela_engine::pipeline", true},
      {"WARN", Level::Error, "x", true},
      {"info,nuvela_engine=debug", Level::Debug, "nuvela_engine::pipeline", true},
      {"info,nuvela_engine=debug", Level::Debug, "nuvela_engine", true},
      {"info,nuvela_engine=debug", Level::Debug, "nuvela_engine_extra", false},
      {"info,nuvela_engine=debug", Level::Debug, "murcore::inference", false},
      {"nuvela_engine=trace,nuvela_engine::pipeline=warn", Level::Info, "nuvela_engine::pipeline", false},
      {"nuvela_engine=trace,nuvela_engine::pipeline=warn", Level::Info, "nuvela_engine::latency", true},
      {"murcore::inference=off,info", Level::Error, "murcore::inference", false},
      {"murcore", Level::Trace, "murcore::inference", true},
      // No bare level: targets outside the directives get errors only.
      {"murcore=debug", Level::Warn, "nuvela", false},
      {"murcore=debug", Level::Error, "nuvela", true},
      // One invalid directive discards the whole value.
      {"debug,nuvela=loud", Level::Debug, "nuvela", false},
      {"debug,nuvela=loud", Level::Info, "nuvela", true},
      {"debug,=info", Level::Debug, "x", false},
      {"debug,a b", Level::Debug, "x", false},
      {"trace,x[span]=info", Level::Trace, "x", false},
      {"\xff\xfe", Level::Info, "x", true},
      {"\xff\xfe", Level::Debug, "x", false},
      // Empty value: an empty directive list, which lets errors through only.
      {"", Level::Error, "nuvela", true},
      {"", Level::Warn, "nuvela", false},
      {" debug , ", Level::Debug, "nuvela", true},
  };
  for (const auto& c : cases) {
    Filter f = filter_from_env_value(c.env);
    EXPECT_EQ(f.enabled(c.level, c.target), c.expected)
        << "NUVELA_LOG=" << (c.env ? c.env : "(unset)") << " level " << int(c.level) << " target " << c.target;
  }
}

// An empty value counts as unset; "1" and "anything" have the same effect, so it is the presence
// of text that matters and not its meaning.
TEST(LogColor, NoColorNonEmptyTurnsColoursOff) {
  EXPECT_TRUE(color_from_env_value(nullptr));
  EXPECT_TRUE(color_from_env_value(""));
  EXPECT_FALSE(color_from_env_value("1"));
  EXPECT_FALSE(color_from_env_value("anything"));

  std::string plain = format_line(Level::Info, "nuvela", "NUVELA v0.3.3 starting", {}, false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(plain.find(" INFO nuvela: NUVELA v0.3.3 starting\n"), std::string::npos);
  // "\x1b[32m" is the terminal sequence for green.
  std::string coloured = format_line(Level::Info, "nuvela", "NUVELA v0.3.3 starting", {}, true);
  EXPECT_NE(coloured.find("\x1b[32m"), std::string::npos);
}

TEST(LogLine, CarriesFieldsInOrder) {
  std::string line = format_line(Level::Warn, "nuvela_engine::metrics", "pipeline stats",
                                 {{"latency_ms", 12.5}, {"underruns", uint64_t(3)}, {"device", "CABLE Input"},
                                  {"resampled", false}, {"drift_ppm", -4}},
                                 false);
  // The match starts at the space before the level, so whatever precedes it is left open. Text
  // values are quoted, numbers and booleans are not.
  EXPECT_NE(line.find(" WARN nuvela_engine::metrics: pipeline stats latency_ms=12.5 underruns=3 "
                      "device=\"CABLE Input\" resampled=false drift_ppm=-4\n"),
            std::string::npos)
      << line;
}

TEST(LogSubscriber, MacroHonoursFilterAndReplacement) {
  std::vector<std::string> lines;
  Subscriber s;
  s.filter = *Filter::parse("warn");
  s.color = false;
  // The writer refers to the local vector, so this subscriber has to be replaced before the test
  // returns.
  s.write = [&](std::string_view l) { lines.emplace_back(l); };
  replace_for_tests(std::move(s));

  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  // Two rounds take each call site through its first use and a repeated one.
  for (int i = 0; i < 2; ++i) {
    NV_INFO("nuvela", "hidden", {"n", count()});
    NV_WARN("nuvela", "shown", {"n", count()});
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(evaluated, 2);  // fields of filtered-out events are never evaluated

  Subscriber verbose;
  verbose.filter = *Filter::parse("trace");
  verbose.write = [&](std::string_view l) { lines.emplace_back(l); };
  replace_for_tests(std::move(verbose));
  NV_INFO("nuvela", "now shown");  // the call site refreshes its cached decision
  EXPECT_EQ(lines.size(), 3u);

  // install refuses while a subscriber is in place; replace_for_tests does not.
  EXPECT_FALSE(install(Subscriber{}).ok());
  EXPECT_EQ(install(Subscriber{}).error().message(), "Unable to install global subscriber");
  // Empties the slot, without which the install below would fail like the two above.
  replace_for_tests(std::nullopt);
  EXPECT_TRUE(install(Subscriber{.filter = Filter::info(), .color = false, .write = [](std::string_view) {}}).ok());
  replace_for_tests(std::nullopt);
}

TEST(LogRealtime, LinesReadLikeOtherLinesAndNeverWaitForTheWriter) {
  std::mutex gate;  // held: the subscriber's output is blocked
  std::vector<std::string> lines;
  Subscriber s;
  s.filter = *Filter::parse("info");
  s.color = false;
  // Blocks for as long as the test holds the gate, which stands for a slow output.
  s.write = [&](std::string_view l) {
    std::lock_guard hold(gate);
    lines.emplace_back(l);
  };
  replace_for_tests(std::move(s));

  // Taken before the thread starts, so no line can get out until the unlock below.
  std::unique_lock blocked(gate);
  // The writer thread may now sit in the subscriber holding the log's lock; real-time lines are
  // queued all the same, and a full queue drops them instead of waiting.
  std::atomic<bool> done{false};
  std::thread realtime([&] {
    // 200 lines are more than the queue takes while its writer is stuck, as the check on dropped
    // lines confirms.
    for (int i = 0; i < 200; ++i)
      NV_RT_LOG(Info, "nuvela_engine::metrics", "pipeline stats",
                .fixed("latency_ms", "{:.1f}", 23.44f).field("underruns", uint64_t(i)).field("device", "CABLE \"In\"")
                .field("resampled", false).field("drift_ppm", -4).field("ratio", 0.5));
    // The trailing comma passes an empty chain of fields.
    NV_RT_LOG(Debug, "nuvela_engine::metrics", "filtered out", );
    done = true;
  });
  // Returns only if no call waited for the gate, which this thread still holds.
  realtime.join();
  EXPECT_TRUE(done);
  EXPECT_GT(dropped_realtime_lines(), 0u);
  // Must come before the flush: a flush that waits for the queued lines would otherwise wait for a
  // writer that waits for this gate.
  blocked.unlock();
  flush_realtime();

  ASSERT_FALSE(lines.empty());
  // The number that got through depends on when the writer thread took lines out, so only the
  // upper bound is fixed.
  EXPECT_LE(lines.size(), 200u);
  // The first line carries underruns=0, so a full queue keeps the older lines. A fixed field is
  // formatted to text, 23.44 to 23.4, and is therefore quoted, unlike the plain 0.5.
  EXPECT_NE(lines[0].find(" INFO nuvela_engine::metrics: pipeline stats latency_ms=\"23.4\" underruns=0 "
                          "device=\"CABLE \\\"In\\\"\" resampled=false drift_ppm=-4 ratio=0.5\n"),
            std::string::npos)
      << lines[0];
  for (const auto& l : lines) EXPECT_EQ(l.find("filtered out"), std::string::npos);
  replace_for_tests(std::nullopt);
}

}  // namespace
}  // namespace nuvela::log
