#pragma once
// Test support: a GoogleTest fixture with our scripted HTTPS server standing for the update
// service and the release keys, both made once for the suite.
#include <string>

#include "platform/net/testing/https_server_suite.h"
#include "platform/update/manifest.h"
#include "platform/update/testing/signing.h"

namespace nuvela::update::testing {

class UpdateServerSuite : public net::testing::HttpsServerSuite<> {
 protected:
  static void SetUpTestSuite() {
    HttpsServerSuite::SetUpTestSuite();
    keys_ = new ReleaseKeys();
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
    HttpsServerSuite::TearDownTestSuite();
  }

  // Settings (the program's or the updater's own) that ask our server for version 0.3.3's update
  // and trust our key.
  template <class Settings>
  static Settings settings_for_server() {
    Settings s;
    s.endpoint = server_->base_url() + "/update/{{target}}/{{arch}}/{{current_version}}";
    s.public_key = keys_->ours.public_key_setting();
    s.current_version = "0.3.3";
    s.ca_file = server_->ca_file();
    return s;
  }
  // Where such settings ask for the manifest.
  static std::string manifest_path() { return "/update/linux/" + machine_arch() + "/0.3.3"; }

  inline static ReleaseKeys* keys_ = nullptr;
};

}  // namespace nuvela::update::testing
