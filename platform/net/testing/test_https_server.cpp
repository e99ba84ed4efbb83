/*
 * Runs a Python HTTPS server as a child process and exchanges files with it in a fresh temporary
 * directory: script.json carries the replies to serve, while port and requests.jsonl bring back
 * where it listens and what it received. The script lives in memory as JSON, and a change to it
 * rewrites the whole file. The constructor blocks until the port is known, so a URL built
 * afterwards can be used at once. The helpers at the end need no server: they prepare loopback
 * ports that refuse or stall a connection.
 */
#include "platform/net/testing/test_https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace nuvela::net::testing {
namespace {

// Folds ASCII letters alone, independent of the locale; other bytes pass unchanged. That is enough
// for comparing header names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Gathers six bits per character and emits a byte once eight are there. For "TWE=" the values 19
// and 22 make 1238 (12 bits), whose top eight are 77, 'M'; adding 4 gives ten bits and then 'a'.
// The two bits left over are padding and are dropped.
std::string base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    size_t v = chars.find(c);
    if (v == std::string::npos) continue;  // '=' and anything else
    // Bits already emitted are not cleared: they move up and fall off the unsigned 32-bit value,
    // and the 0xFF mask below hides them meanwhile.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  return out;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// After a bind to port 0 the kernel has picked a free port; this asks which one, in host byte
// order.
uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return std::nullopt;
}

// Tells a repeated header from a single one, and zero proves that a header was absent.
size_t RecordedRequest::header_count(std::string_view name) const {
  std::string want = lower(name);
  size_t n = 0;
  for (const auto& h : headers) n += lower(h.first) == want;
  return n;
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

Reply Reply::silent() {
  Reply r;
  r.action = "silent";
  return r;
}

Reply Reply::close() {
  Reply r;
  r.action = "close";
  return r;
}

// Here the body field holds everything to put on the wire, status line and headers included if the
// test wants them.
Reply Reply::raw(std::string bytes) {
  Reply r;
  r.action = "raw";
  r.body = std::move(bytes);
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

nlohmann::json Reply::to_json() const {
  nlohmann::json j;
  j["status"] = status;
  // Bytes travel as base64 so that any body, invalid UTF-8 included, can be scripted.
  static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  size_t i = 0;
  // Whole groups of three bytes become four characters. The uint8_t casts keep bytes above 127
  // from being sign-extended into the neighbouring bits.
  for (; i + 2 < body.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(body[i])) << 16 | uint32_t(uint8_t(body[i + 1])) << 8 | uint8_t(body[i + 2]);
    b64 += {chars[v >> 18], chars[(v >> 12) & 63], chars[(v >> 6) & 63], chars[v & 63]};
  }
  // One or two bytes may remain, padded to four characters: "Ma" gives 19, 22, 4 and so "TWE=". An
  // empty body skips both branches and stays an empty string.
  if (i + 1 == body.size()) {
    uint32_t v = uint32_t(uint8_t(body[i])) << 16;
    b64 += {chars[v >> 18], chars[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == body.size()) {
    uint32_t v = uint32_t(uint8_t(body[i])) << 16 | uint32_t(uint8_t(body[i + 1])) << 8;
    b64 += {chars[v >> 18], chars[(v >> 12) & 63], chars[(v >> 6) & 63], '='};
  }
  j["body_b64"] = b64;
  nlohmann::json h = nlohmann::json::object();
  // Keyed by name, so of two scripted headers with the same spelling the later one is sent to the
  // script.
  for (const auto& [k, v] : headers) h[k] = v;
  j["headers"] = h;
  j["delay"] = delay_s;
  j["action"] = action;
  return j;
}

TestHttpsServer::TestHttpsServer() {
  // mkdtemp replaces the X characters in place, so it needs this writable string, which afterwards
  // holds the real directory name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "nuvela-https.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // Written before the fork, so the child starts with a valid, empty script already in place.
  write_script();
  std::string script = std::string(NUVELA_SOURCE_DIR) + "/tools/testing/https_server.py";
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Debian's interpreter first: a version manager's shim in PATH can take seconds to start.
    if (access("/usr/bin/python3", X_OK) == 0)
      execl("/usr/bin/python3", "python3", script.c_str(), dir_.c_str(), static_cast<char*>(nullptr));
    execlp("python3", "python3", script.c_str(), dir_.c_str(), static_cast<char*>(nullptr));
    // Reached when no interpreter could be executed. _exit ends the child without running the
    // parent's exit handlers or flushing its copied stdio buffers.
    _exit(127);
  }
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Until the server has written its port the file is absent or empty; the extraction then fails
    // and the loop tries again.
    std::ifstream in(dir_ / "port");
    int p = 0;
    if (in >> p && p > 0) {
      port_ = uint16_t(p);
      return;
    }
    int status = 0;
    // WNOHANG returns 0 while the child runs. Getting its id back means it has exited and been
    // reaped, so there is no point in waiting for the deadline.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the test HTTPS server exited at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the test HTTPS server did not start");
}

TestHttpsServer::~TestHttpsServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting for the child to end comes before the directory is removed, so the server cannot
    // write into it during the removal.
    waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TestHttpsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TestHttpsServer::set_reply(const std::string& path, const Reply& reply) {
  script_[path] = reply.to_json();
  write_script();
}

// A JSON array marks a sequence, where set_reply stores a plain object for the path.
void TestHttpsServer::set_replies(const std::string& path, const std::vector<Reply>& replies) {
  nlohmann::json list = nlohmann::json::array();
  for (const Reply& r : replies) list.push_back(r.to_json());
  script_[path] = list;
  write_script();
}

void TestHttpsServer::clear_replies() {
  // An explicit empty object, since a default JSON value would be written as "null".
  script_ = nlohmann::json::object();
  write_script();
}

// Writes beside the target and renames over it, so a reader finds the old script or the new one,
// not half of one. The inner block closes and flushes the stream before the rename.
void TestHttpsServer::write_script() const {
  auto tmp = dir_ / "script.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << script_.dump();
  }
  std::filesystem::rename(tmp, dir_ / "script.json");
}

// Reads the whole log again at each call. Clearing the replies leaves it alone, so the list keeps
// growing while the server lives.
std::vector<RecordedRequest> TestHttpsServer::requests() const {
  std::vector<RecordedRequest> out;
  std::ifstream in(dir_ / "requests.jsonl", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a line being written
    RecordedRequest r;
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    for (const auto& h : j["headers"]) r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    r.body = base64_decode(j.value("body_b64", ""));
    out.push_back(std::move(r));
  }
  return out;
}

// On time-out it returns what was recorded so far, so the caller has to check the size. The log is
// read before the clock is tested: even a zero time-out gets one reading.
std::vector<RecordedRequest> TestHttpsServer::wait_for_requests(size_t count,
                                                                std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto r = requests();
    if (r.size() >= count || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Binds without listening, notes the port and frees it. Nothing reserves the port afterwards, so
// use it soon.
uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  uint16_t port = bound_port(fd);
  ::close(fd);
  return port;
}

FullListener::FullListener() {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 0) != 0)
    throw std::runtime_error("FullListener: bind/listen failed");
  port_ = bound_port(listener_);
  sockaddr_in to = loopback(port_);
  // With a backlog of 0 the kernel queues one connection; the ones after it see their SYN
  // dropped. A few fillers make sure the queue is full before the client under test comes.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang here. Its
    // result is of no interest.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    fillers_.push_back(fd);
  }
  // The handshakes proceed in the background; the pause lets them settle before a test connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

FullListener::~FullListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

}  // namespace nuvela::net::testing
