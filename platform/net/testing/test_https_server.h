#pragma once
// Test support: runs tools/testing/https_server.py on the loopback interface with a test
// certificate authority made at start, scripts its replies per path and reads back the requests
// it received. Also: a port that refuses connections and a listener whose accept queue is full.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvela::net::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the raw bytes as received

  // The value of the first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
};

// One scripted reply (see the script's description in tools/testing/https_server.py).
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  double delay_s = 0;
  std::string action = "reply";  // "reply", "silent", "close", "raw"

  static Reply json(int status, std::string body);
  static Reply silent();
  static Reply close();
  static Reply raw(std::string bytes);
  static Reply redirect(int status, std::string location);
  nlohmann::json to_json() const;
};

class TestHttpsServer {
 public:
  // Starts the server and waits until it listens; throws std::runtime_error on failure.
  TestHttpsServer();
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string base_url() const;
  // The test authority that signed the server's certificate.
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

  // Replaces the reply for a path; replies in a list are used in turn, the last one repeating.
  void set_reply(const std::string& path, const Reply& reply);
  void set_replies(const std::string& path, const std::vector<Reply>& replies);
  void clear_replies();

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests were recorded, or the time-out passed.
  std::vector<RecordedRequest> wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void write_script() const;

  std::filesystem::path dir_;
  int pid_ = -1;
  uint16_t port_ = 0;
  nlohmann::json script_ = nlohmann::json::object();
};

// A loopback port with nothing listening: connections are refused at once.
uint16_t closed_port();

// A loopback listener that never accepts and whose accept queue is full, so that a new
// connection attempt is never answered (the client's connect time-out runs out).
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  uint16_t port_ = 0;
};

}  // namespace nuvela::net::testing
