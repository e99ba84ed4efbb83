/*
 * Turns floats, strings and whole DOM values into JSON text. The writer appends to one string and
 * keeps a stack of open levels, plus a flag for a key that still awaits its value; before_value()
 * uses both to place commas and line breaks. DOM values are walked recursively through the
 * writer's own calls, so they follow the same layout and escape rules. Calls must nest properly: a
 * key before the value of each object entry, and an end for each begin.
 */
#include "platform/core/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace nuvela::json {
namespace {

// Writes the shortest round-trip digits of a finite value by the plain/exponent rule.
template <typename F>
void append_float(std::string& out, F value, int min_plain_exp, int max_plain_exp) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Read from the sign bit because -0.0 compares equal to 0; the digits below come from the
  // magnitude alone.
  if (std::signbit(value)) out += '-';
  if (value == F(0)) {
    out += "0.0";
    return;
  }
  // Scientific form of the magnitude: "d[.ddd]e±XX", the fewest digits that read back exactly.
  char buf[64];
  // At most 17 digits, a point and a short exponent fit well within the buffer, so the error code
  // is not checked.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view sci(buf, size_t(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // atoi takes the sign and the leading zero that to_chars writes: "+01" gives 1, "-07" gives -7.
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int n = int(digits.size());

  // The point goes after the first digit: 2.5e-9 has the digits "25" and exponent -9, giving
  // "2.5e-9".
  if (exp < min_plain_exp || exp > max_plain_exp) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(std::abs(exp));
    return;
  }
  if (exp >= 0) {
    // 80 has the digits "8" and exponent 1, so two places stand before the point and one zero is
    // added: "80.0". 12.5 has "125" and is split after "12".
    const int int_digits = exp + 1;
    if (n <= int_digits) {
      out += digits;
      out.append(size_t(int_digits - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, size_t(int_digits));
      out += '.';
      out.append(digits, size_t(int_digits));
    }
  } else {
    out += "0.";
    // 0.00025 has exponent -4 and the digits "25", so three zeros come between the point and the
    // digits.
    out.append(size_t(-exp - 1), '0');
    out += digits;
  }
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  else return 0;
  // Must precede the reads below: a sequence cut off by the end of the text is invalid, not read
  // past.
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

void append_f32(std::string& out, float value) { append_float(out, value, -6, 12); }
void append_f64(std::string& out, double value) { append_float(out, value, -5, 15); }

std::string format_f32(float value) {
  std::string s;
  append_f32(s, value);
  return s;
}

std::string format_f64(double value) {
  std::string s;
  append_f64(s, value);
  return s;
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t len = utf8_sequence_length(s, i);
      if (len == 0) {
        // Only one byte is skipped, so decoding resumes at the very next one. A text ending in the
        // two bytes E2 82 gives two U+FFFD.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s, i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += char(c);
        }
    }
    ++i;
  }
  out += '"';
}

void Writer::newline_indent(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// A value after a key goes on the key's line, since the key already placed the comma and
// indentation. Otherwise every entry but the first in its level gets a comma. At the top level
// nothing is written.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.has_entries) out_ += ',';
  level.has_entries = true;
  if (layout_ == Layout::Pretty) newline_indent(levels_.size());
}

void Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::open(bool is_object, char bracket) {
  before_value();
  out_ += bracket;
  levels_.push_back(Level{is_object});
}

void Writer::close(char bracket) {
  // Needs an open level. has_entries is read before the pop, and the indentation after it, so the
  // bracket lines up with the holder.
  const bool had_entries = levels_.back().has_entries;
  levels_.pop_back();
  if (had_entries && layout_ == Layout::Pretty) newline_indent(levels_.size());
  out_ += bracket;
}

void Writer::begin_object() { open(true, '{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open(false, '['); }
void Writer::end_array() { close(']'); }

void Writer::string(std::string_view utf8) {
  before_value();
  append_string(out_, utf8);
}

void Writer::f32(float value) {
  before_value();
  append_f32(out_, value);
}

void Writer::f64(double value) {
  before_value();
  append_f64(out_, value);
}

void Writer::u64(uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::i64(int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

template <typename J>
void Writer::write_dom(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        write_dom(it.value());
      }
      end_object();
      break;
    case nlohmann::json::value_t::array:
      begin_array();
      for (const auto& e : v) write_dom(e);
      end_array();
      break;
    case nlohmann::json::value_t::string: string(v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::boolean: boolean(v.template get<bool>()); break;
    case nlohmann::json::value_t::number_integer: i64(v.template get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: u64(v.template get<uint64_t>()); break;
    // A widened 32-bit float shows its 64-bit digits here: 0.1f prints as 0.10000000149011612.
    case nlohmann::json::value_t::number_float: f64(v.template get<double>()); break;
    default: null(); break;  // null, discarded, binary
  }
}

void Writer::value(const nlohmann::json& v) { write_dom(v); }
void Writer::value(const nlohmann::ordered_json& v) { write_dom(v); }

std::string dump(const nlohmann::json& v, Layout layout) {
  Writer w(layout);
  w.value(v);
  return w.take();
}

std::string dump(const nlohmann::ordered_json& v, Layout layout) {
  Writer w(layout);
  w.value(v);
  return w.take();
}

nlohmann::json widened(float value) {
  if (!std::isfinite(value)) return nullptr;
  return double(value);
}

}  // namespace nuvela::json
