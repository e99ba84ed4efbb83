/*
 * Sends single HTTP requests and translates what comes back. Service::call gives the raw outcome;
 * callers pass a good body to parse_reply and a failure to server_error_message, which uses
 * parse_reply again to look for the service's own text.
 */
#include "app/src/account/service.h"

namespace nuvela::account {

net::HttpClient Service::agent() const {
  net::ClientOptions o;
  o.ca_file = ca_file;
  o.connect_timeout = std::chrono::seconds(5);
  o.total_timeout = std::chrono::seconds(15);
  o.max_body_bytes = kMaxReplyBytes;
  return net::HttpClient(o);
}

net::HttpResult Service::call(std::string_view method, std::string_view path, const std::optional<std::string>& token,
                              const std::optional<std::string>& body) const {
  net::Request request;
  request.method = std::string(method);
  request.url = endpoint(path);
  if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *body;
  }
  return agent().send(request);
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> parse_reply(const std::string& body) {
  constexpr int kMaxDepth = 64;
  bool too_deep = false;
  // Returning false only discards the value at hand, and the remaining document could still look
  // valid; the flag makes the whole reply count as refused. The outermost value has depth 0, so
  // one at depth 65 trips it.
  auto guard = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  };
  // The last argument turns off exceptions: malformed text gives a discarded value, caught below.
  nlohmann::json value = nlohmann::json::parse(body, guard, false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  return value;
}

// The size case comes first because it can carry a status: an oversized 200 reply gives the
// invalid-reply text, an oversized 500 the server-error text.
std::string server_error_message(const net::HttpError& error) {
  // A reply too large to read is the service's fault, not the connection's.
  if (error.kind == net::FailureKind::TooLarge && error.response.status != 0)
    return error.response.status >= 400 ? kServerErrorText : kInvalidReplyText;
  if (!error.is_status()) return kUnreachableText;
  // A string "error" member is passed on word for word; any other body falls back to the general
  // text.
  auto body = parse_reply(error.response.body);
  if (body && body->is_object()) {
    auto it = body->find("error");
    if (it != body->end() && it->is_string()) return it->get<std::string>();
  }
  return kServerErrorText;
}

}  // namespace nuvela::account
