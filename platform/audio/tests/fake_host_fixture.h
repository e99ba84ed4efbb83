#pragma once
// For tests that put the fake device layer in place of the sound server's for their duration.
#include <gtest/gtest.h>

#include <memory>

#include "platform/audio/fake_host.h"

namespace nuvela::testing {

class FakeHostTest : public ::testing::Test {
 protected:
  void SetUp() override { audio::replace_host_for_tests(host); }
  void TearDown() override { audio::replace_host_for_tests(nullptr); }
  // A new, empty fake in place of the current one.
  void reset_host() {
    host = std::make_shared<audio::FakeHost>();
    audio::replace_host_for_tests(host);
  }

  std::shared_ptr<audio::FakeHost> host = std::make_shared<audio::FakeHost>();
};

}  // namespace nuvela::testing
