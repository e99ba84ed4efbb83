#pragma once
// Test support: a GoogleTest fixture with one scripted HTTPS server for the whole suite (starting
// it runs a process and makes a certificate authority, so once is enough) and no reply left over
// from an earlier test. `Base` is the fixture it extends, ::testing::Test by default.
#include <gtest/gtest.h>

#include "platform/net/testing/test_https_server.h"

namespace nuvela::net::testing {

template <class Base = ::testing::Test>
class HttpsServerSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    Base::SetUpTestSuite();
    server_ = new TestHttpsServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    Base::TearDownTestSuite();
  }
  void SetUp() override {
    Base::SetUp();
    server_->clear_replies();
  }

  inline static TestHttpsServer* server_ = nullptr;
};

}  // namespace nuvela::net::testing
