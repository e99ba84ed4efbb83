#pragma once
// An engine over the fake device layer with the devices of a typical machine: a microphone, the
// virtual cable, the second cable's capture side and real speakers. Tests change the devices
// before they start the engine.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "engine/src/lib.h"
#include "platform/audio/fake_host.h"

namespace nuvela::test {

class FakeDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mic = host->add(audio::FakeDeviceSetup::input("Test Microphone"));
    cable = host->add(audio::FakeDeviceSetup::output("CABLE Input"));
    host->add(audio::FakeDeviceSetup::input("CABLE-B Output", {2, 48000, std::nullopt, audio::SampleFormat::F32}));
    host->set_default_input(mic);
    audio::replace_host_for_tests(host);
  }
  void TearDown() override { audio::replace_host_for_tests(nullptr); }

  void add_speakers() { speakers = host->add(audio::FakeDeviceSetup::output("Speakers")); }

  // Replaces the machine's devices; the first one is the default input.
  void use_devices(std::vector<audio::FakeDeviceSetup> specs) {
    host = std::make_shared<audio::FakeHost>();
    for (auto& s : specs) host->add(std::move(s));
    host->set_default_input(0);
    audio::replace_host_for_tests(host);
  }

  // Streams built since the test began, oldest first.
  std::vector<std::shared_ptr<audio::FakeStream>> streams() const { return host->streams(); }
  size_t playing_streams() const {
    size_t n = 0;
    for (const auto& s : host->streams()) n += s->playing();
    return n;
  }

  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  std::shared_ptr<audio::FakeHost> host = std::make_shared<audio::FakeHost>();
  size_t mic = 0;
  size_t cable = 0;
  size_t speakers = 0;
};

}  // namespace nuvela::test
