#pragma once
// A small HTTPS client over libcurl. Every request gets a fresh handle, so nothing (connection,
// cookies, TLS session) is shared between two requests. Certificates are always verified, only
// HTTPS is spoken (redirects included), proxies from the environment are never used, and a reply
// body larger than the caller's cap ends the request. The client logs nothing: headers and bodies
// may carry credentials.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/error.h"

namespace nuvela::net {

struct ClientOptions {
  // PEM file of the certificate authorities to trust instead of the system's; empty: the system's.
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{5000};
  // Over the whole exchange: resolution, connection, sending and reading the reply.
  std::chrono::milliseconds total_timeout{15000};
  // Redirects are followed to HTTPS targets only, at most this many times.
  long max_redirects = 3;
  // Largest reply body kept in memory (send) or written to a file (download).
  uint64_t max_body_bytes = 1 << 20;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // "GET", "POST", or any other verb
  std::string url;
  std::vector<Header> headers;
  // A POST without a body sends an empty one (Content-Length: 0).
  std::optional<std::string> body;
};

struct Response {
  long status = 0;
  std::string body;  // empty for a download, whose body went to the file
};

enum class FailureKind {
  Unreachable,  // the host could not be resolved or connected to (connect time-out included)
  TimedOut,     // connected, but the whole exchange took longer than the total time-out
  Tls,          // handshake failed or the certificate was not trusted
  TooLarge,     // the reply body went over the cap
  Refused,      // the request was not sent: a header with CR, LF or NUL, or an unusable URL
  Transport,    // anything else without a usable HTTP reply (closed connection, bad reply, redirect)
  Status,       // an HTTP reply with a status of 400 or above; `response` holds it
};

struct HttpError {
  FailureKind kind;
  std::string message;  // libcurl's description, or ours; never holds headers or bodies
  Response response;    // FailureKind::Status: the reply; TooLarge: its status only

  bool is_status() const { return kind == FailureKind::Status; }
  Error to_error() const { return Error(message); }
};

// The outcome of one request: a Response with a status below 400, or an HttpError.
class [[nodiscard]] HttpResult {
 public:
  HttpResult(Response r) : v_(std::move(r)) {}
  HttpResult(HttpError e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const Response& value() const { return std::get<0>(v_); }
  Response& value() { return std::get<0>(v_); }
  const HttpError& error() const { return std::get<1>(v_); }

 private:
  std::variant<Response, HttpError> v_;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {}) : options_(std::move(options)) {}
  const ClientOptions& options() const { return options_; }

  // Sends the request and reads the whole reply body (up to max_body_bytes).
  HttpResult send(const Request& request) const;

  // Sends the request and streams the reply body into `path` (created or truncated). On any
  // failure, an error status included, the file is removed. Response::body stays empty.
  HttpResult download(const Request& request, const std::filesystem::path& path) const;

 private:
  ClientOptions options_;
};

// True when a header name or value can go on the wire as one header line.
bool header_safe(std::string_view text);

}  // namespace nuvela::net
