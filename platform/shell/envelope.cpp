/*
 * Puts the value under "value" or "error" depending on ok, as JSON on a single line.
 */
#include "platform/shell/envelope.h"

namespace nuvela::shell {

std::string encode_envelope(bool ok, const Json& value) {
  Json envelope = Json::object();
  envelope["ok"] = ok;
  envelope[ok ? "value" : "error"] = value;
  return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace nuvela::shell
