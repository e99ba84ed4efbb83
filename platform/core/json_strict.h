#pragma once
// A strict JSON reader for the files the program keeps. It accepts exactly one JSON value in
// valid UTF-8 text: no byte-order mark, whitespace (space, tab, LF, CR) only around the value,
// no object that names a key twice (at any depth). Anything else gives no value; why is not said.
//
// Number kinds stay apart in the result: a number written without sign, fraction or exponent is
// number_unsigned, one with a minus sign and neither fraction nor exponent is number_integer,
// and everything else (a fraction, an exponent, an integer beyond 64 bits) is number_float. The
// field readers below apply the program's rules on top of that.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nuvela::json {

bool is_valid_utf8(std::string_view text);

// Object entries keep the file's order.
std::optional<nlohmann::ordered_json> parse_strict(std::string_view text);

// Field readers: a value of the wrong kind or out of range gives nothing.
// Unsigned integers take only a plain digit string (no sign, fraction or exponent).
std::optional<uint32_t> read_u32(const nlohmann::ordered_json& v);
std::optional<uint64_t> read_u64(const nlohmann::ordered_json& v);
// Any JSON number, rounded to the nearest 32-bit float; beyond the 32-bit range it becomes an
// infinity of the same sign. Strings and null are refused.
std::optional<float> read_f32(const nlohmann::ordered_json& v);
std::optional<double> read_f64(const nlohmann::ordered_json& v);
std::optional<std::string> read_string(const nlohmann::ordered_json& v);
std::optional<bool> read_bool(const nlohmann::ordered_json& v);

// A 64-bit value rounded to the nearest 32-bit float, with an out-of-range magnitude becoming an
// infinity (a plain conversion is undefined there).
float narrow_to_f32(double value);

}  // namespace nuvela::json
