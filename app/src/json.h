#pragma once
// The JSON type of the program's replies and events. Records keep their fields in declaration
// order, so every reply is built as an ordered object.
#include <nlohmann/json.hpp>

namespace nuvela::app {

using Json = nlohmann::ordered_json;

// A 32-bit float as JSON with the shortest text that reads back as the same float (0.1f is
// written 0.1, not 0.10000000149011612). Non-finite values become null, as JSON has no form for them.
Json f32(float value);

}  // namespace nuvela::app
