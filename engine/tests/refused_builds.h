#pragma once
// The check shared by the input and output stream builders: a device they must refuse fails the
// build with the right text, and a failed build leaves nothing behind.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/health.h"
#include "engine/tests/log_capture.h"
#include "platform/audio/fake_host.h"

namespace nuvela::test {

struct RefusedBuild {
  const char* what;
  audio::FakeDeviceSetup device;
  std::string error;
  bool logged_building;  // the build got as far as its "Building ... stream" line
};

// Builds each case with `build` (a device added to the fake host, then the stream): it must fail
// with the case's error, log `building_line` only as far as the case says, keep no reference to
// `health`, and leave no stream on `host`.
template <class Build>
void expect_refused(const std::vector<RefusedBuild>& cases, const Build& build, const std::shared_ptr<Health>& health,
                    std::string_view building_line, const audio::FakeHost& host) {
  for (const RefusedBuild& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.error);
    LogCapture log;
    const long before = health.use_count();
    auto s = build(c.device);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(log.count(building_line), c.logged_building ? 1u : 0u);
    EXPECT_EQ(health.use_count(), before);  // nothing stays built
  }
  EXPECT_EQ(host.streams().size(), 0u);
}

}  // namespace nuvela::test
