/*
 * Gives each account test its own scratch folder, an in-memory key store behind a token protector,
 * and a sink that collects log text. load() builds a new AccountState from the files present at
 * that moment, so a second call stands for a restart. ServiceTest adds a server whose request list
 * runs on from test to test; seen_ marks where the current part begins, and sent() and wait_sent()
 * return what came after it.
 */
#pragma once
// Shared set-up of the account tests: a scratch application folder, a key store in memory behind
// the token protector, a captured log, and (for the request tests) the scripted HTTPS server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/src/account/account_state.h"
#include "platform/core/log.h"
#include "platform/keyring/testing/memory_key_store.h"
#include "platform/net/testing/https_server_suite.h"

namespace nuvela::account::testing {

class CapturedLog {
 public:
  CapturedLog() {
    // The sink captures this, so the object must stay in place until the destructor has replaced
    // the subscriber.
    log::replace_for_tests(log::Subscriber{.filter = *log::Filter::parse("trace"), .color = false,
                                           .write = [this](std::string_view line) {
                                             std::lock_guard lock(mutex_);
                                             text_ += line;
                                           }});
  }
  // No earlier subscriber is kept, so a capture that this one displaced is not put back.
  ~CapturedLog() { log::replace_for_tests(std::nullopt); }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, and the test name keeps tests of one process
    // apart.
    root_ = std::filesystem::temp_directory_path() /
            ("nv-account-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    // Only named, not created: tests check that the first save makes this folder.
    app_dir_ = root_ / "com.nuvela.desktop";
    keys_ = std::make_shared<keyring::testing::MemoryKeyStore>();
    protector_ = std::make_shared<keyring::TokenProtector>(keys_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // A state as start-up builds it, from whatever account.json holds now.
  std::shared_ptr<AccountState> load(Service service = {}) { return load_account_state(app_dir_, service, protector_); }
  std::filesystem::path account_file() const { return app_dir_ / "account.json"; }

  std::filesystem::path root_;
  std::filesystem::path app_dir_;
  std::shared_ptr<keyring::testing::MemoryKeyStore> keys_;
  std::shared_ptr<keyring::TokenProtector> protector_;
  CapturedLog log_;
};

// The request tests: one scripted server per test suite.
class ServiceTest : public net::testing::HttpsServerSuite<AccountTest> {
 protected:
  void SetUp() override {
    HttpsServerSuite::SetUp();
    seen_ = server_->requests().size();
  }
  Service service() const { return Service{server_->base_url(), server_->ca_file()}; }
  std::shared_ptr<AccountState> state() { return load(service()); }
  // The requests made since the test began.
  std::vector<net::testing::RecordedRequest> sent() const {
    auto all = server_->requests();
    // The min keeps the start iterator within the list: with seen_ 3 and two requests the result
    // is empty.
    return {all.begin() + long(std::min(seen_, all.size())), all.end()};
  }
  std::vector<net::testing::RecordedRequest> wait_sent(size_t n) const {
    server_->wait_for_requests(seen_ + n, std::chrono::seconds(10));
    return sent();
  }
  // Call this before state() or load(); a state built earlier does not see the file. The key store
  // must be available, or value() has nothing to give.
  void logged_in_as(const std::string& token, const std::string& email) {
    std::filesystem::create_directories(app_dir_);
    write_file(account_file(), StoredAccount{token, email}.serialize(*protector_).value());
  }

  size_t seen_ = 0;
};

}  // namespace nuvela::account::testing
