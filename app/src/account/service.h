#pragma once
// Where and how the account requests go: the service's origin, the HTTP client set up for one
// request, the JSON bodies and the French texts of failed requests.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/net/http_client.h"

// The service's HTTPS origin, fixed at build time (no path, no trailing slash).
#ifndef NUVELA_API_BASE
#define NUVELA_API_BASE "https://api.nuvela.app"
#endif

namespace nuvela::account {

inline constexpr const char* kUnreachableText = "Serveur NUVELA injoignable. Vérifiez votre connexion.";
inline constexpr const char* kServerErrorText = "erreur serveur";
inline constexpr const char* kInvalidReplyText = "réponse serveur invalide";
// The largest reply body read from the service.
inline constexpr uint64_t kMaxReplyBytes = 1 << 20;

struct Service {
  std::string base_url = NUVELA_API_BASE;
  // Certificate authorities to trust instead of the system's (tests); empty for the program.
  std::string ca_file;

  // The base immediately followed by the path, nothing added or escaped.
  std::string endpoint(std::string_view path) const { return base_url + std::string(path); }
  // A new client for every request: connect time-out 5 s, 15 s over the whole exchange.
  net::HttpClient agent() const;
  // One request; `token` adds "Authorization: Bearer <token>", `body` is sent as JSON.
  net::HttpResult call(std::string_view method, std::string_view path, const std::optional<std::string>& token,
                       const std::optional<std::string>& body) const;
};

// The compact JSON text of a value; object members come in sorted byte order of their keys, and
// invalid UTF-8 in strings is replaced rather than thrown on.
std::string json_text(const nlohmann::json& value);

// A reply body as one JSON value; none when it is not JSON (or nested unreasonably deep).
std::optional<nlohmann::json> parse_reply(const std::string& body);

// The user's text for a failed request.
std::string server_error_message(const net::HttpError& error);

}  // namespace nuvela::account
