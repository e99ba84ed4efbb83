#pragma once
// The JSON text the program writes: one number rule, one string escape rule and two layouts.
//
// Numbers: a NaN or an infinity is written as null. A finite value is written with the fewest
// significant digits that read back to the same value (at most 9 for a 32-bit float, 17 for a
// 64-bit one), in plain decimal with at least one digit after the point ("80.0", "-0.0",
// "0.000001") while the decimal exponent of its first digit is within the plain range, else as
// "d.ddde±X" ("1e-7", "2.5e-9", "1e+13"). The plain range is -6..12 for 32-bit floats and
// -5..15 for 64-bit floats.
//
// Strings: only the quotation mark, the backslash and the control characters 0x00-0x1F are
// escaped (\b \t \n \f \r, the others as \u00xx with lower-case hex); every other character is
// written as its UTF-8 bytes. A byte sequence that is not valid UTF-8 is written as U+FFFD, so
// the text is always valid UTF-8.
//
// Layouts: Compact has no whitespace at all. Pretty puts each object entry and array element on
// a line of its own, two spaces of indentation per level, one space after each colon, the
// closing bracket on a line of its own at the holder's indentation, an empty object or array as
// "{}" or "[]", LF line breaks, and no line break after the last closing bracket.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvela::json {

enum class Layout { Compact, Pretty };

void append_f32(std::string& out, float value);
void append_f64(std::string& out, double value);
void append_string(std::string& out, std::string_view utf8);
std::string format_f32(float value);
std::string format_f64(double value);

// Writes one JSON value piece by piece: the caller opens and closes objects and arrays, names
// each object entry with key() before its value, and takes the text at the end.
class Writer {
 public:
  explicit Writer(Layout layout) : layout_(layout) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view utf8);
  void f32(float value);
  void f64(double value);
  void u64(uint64_t value);
  void i64(int64_t value);
  void boolean(bool value);
  void null();
  // A value given as a DOM: nested objects and arrays in this writer's layout, floats by the
  // 64-bit rule, object entries in the DOM's own order (sorted for nlohmann::json, insertion
  // order for nlohmann::ordered_json).
  void value(const nlohmann::json& v);
  void value(const nlohmann::ordered_json& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Level {
    bool is_object;
    bool has_entries = false;
  };
  void before_value();
  void open(bool is_object, char bracket);
  void close(char bracket);
  void newline_indent(size_t depth);
  template <typename J>
  void write_dom(const J& v);

  Layout layout_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// A whole DOM value as text. With nlohmann::json (keys held sorted by byte value) this is the
// "sorted keys" form of values that the program builds before printing them.
std::string dump(const nlohmann::json& v, Layout layout = Layout::Compact);
std::string dump(const nlohmann::ordered_json& v, Layout layout = Layout::Compact);

// A 32-bit float as it enters a DOM value: widened to 64 bits, or null when not finite.
nlohmann::json widened(float value);

}  // namespace nuvela::json
