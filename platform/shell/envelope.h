#pragma once
// How a command's answer travels to the page: {"ok":true,"value":...} or {"ok":false,"error":"text"}.
#include <string>

#include <nlohmann/json.hpp>

namespace nuvela::shell {

using Json = nlohmann::ordered_json;

// Text that is not valid UTF-8 is replaced rather than refused, so every call gets its answer.
std::string encode_envelope(bool ok, const Json& value);

}  // namespace nuvela::shell
