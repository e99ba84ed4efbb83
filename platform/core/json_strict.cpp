#include "platform/core/json_strict.h"

#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace nuvela::json {
namespace {

using Json = nlohmann::ordered_json;

// Builds the DOM from the parser's events. nlohmann's own DOM builder keeps the last of two equal
// keys silently; this one stops the parse instead.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    Json* slot = place(Json(Json::value_t::object));
    if (slot == nullptr) return false;
    open_.push_back(Open{slot, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Open& o = open_.back();
    if (!o.keys.insert(k).second) return false;
    o.pending_key = std::move(k);
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Json* slot = place(Json(Json::value_t::array));
    if (slot == nullptr) return false;
    open_.push_back(Open{slot, {}, {}});
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  Json take() { return std::move(root_); }

 private:
  struct Open {
    Json* node;
    std::set<std::string> keys;
    std::string pending_key;
  };

  // Stores v where the next value goes and returns where it now lives.
  Json* place(Json v) {
    if (open_.empty()) {
      if (has_root_) return nullptr;
      has_root_ = true;
      root_ = std::move(v);
      return &root_;
    }
    Open& o = open_.back();
    if (o.node->is_array()) {
      o.node->push_back(std::move(v));
      return &o.node->back();
    }
    Json& slot = (*o.node)[o.pending_key];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json v) { return place(std::move(v)) != nullptr; }

  Json root_;
  bool has_root_ = false;
  std::vector<Open> open_;
};

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = b(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }  // no UTF-16 surrogates
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }  // nothing above U+10FFFF
    else return false;
    if (i + len > s.size() || b(i + 1) < lo || b(i + 1) > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (b(i + k) < 0x80 || b(i + k) > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

std::optional<nlohmann::ordered_json> parse_strict(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // The parser would skip a byte-order mark on its own; here it is not whitespace.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // The parser takes a NUL byte for the end of the input. No JSON text holds one unescaped.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  StrictBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return builder.take();
}

std::optional<uint32_t> read_u32(const nlohmann::ordered_json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const uint64_t x = v.get<uint64_t>();
  if (x > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return uint32_t(x);
}

std::optional<uint64_t> read_u64(const nlohmann::ordered_json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<uint64_t>();
}

float narrow_to_f32(double x) {
  // Halfway between the largest float and 2^128: from here on the nearest float is infinite.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
  if (x >= kOverflow) return std::numeric_limits<float>::infinity();
  if (x <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

std::optional<float> read_f32(const nlohmann::ordered_json& v) {
  // Integers convert straight to float (one rounding); fractions were read as the nearest double.
  if (v.is_number_unsigned()) return static_cast<float>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<int64_t>());
  if (v.is_number_float()) return narrow_to_f32(v.get<double>());
  return std::nullopt;
}

std::optional<double> read_f64(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return std::nullopt;
}

std::optional<std::string> read_string(const nlohmann::ordered_json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<bool> read_bool(const nlohmann::ordered_json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

}  // namespace nuvela::json
