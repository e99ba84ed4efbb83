/*
 * Pins the exact text that the JSON writers produce. Numbers go through format_f32 or format_f64,
 * strings through append_string, and whole documents through either the streaming Writer or dump
 * of a sorted value. The two routes differ in key order and in how a float looks, and the tests
 * hold both apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/core/json_text.h"

namespace nuvela::json {
namespace {

// In this table 1e12 is still written out and 1e13 takes an exponent; at the small end 0.000001 is
// plain and 1e-7 is not. NaN and the infinities have no JSON form and become null.
TEST(JsonText, FloatsByThePlainOrExponentRule) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {80.0f, "80.0"}, {0.1f, "0.1"}, {-35.5f, "-35.5"}, {0.0f, "0.0"}, {-0.0f, "-0.0"},
      {0.000001f, "0.000001"}, {1e-7f, "1e-7"}, {2.5e-9f, "2.5e-9"}, {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"}, {-1.5e20f, "-1.5e+20"}, {0.15f, "0.15"}, {123456.79f, "123456.79"},
      {16777216.0f, "16777216.0"}, {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"}, {-96.0f, "-96.0"}, {0.691f, "0.691"},
      {std::nanf(""), "null"}, {INFINITY, "null"}, {-INFINITY, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
}

// Widening keeps the float's rounding error, so 0.15f needs all these digits as a double, while
// format_f32 prints 0.15.
TEST(JsonText, WidenedFloatsPrintTheirFullValue) {
  EXPECT_EQ(format_f64(double(0.15f)), "0.15000000596046448");
  EXPECT_EQ(format_f64(double(0.1f)), "0.10000000149011612");
  EXPECT_EQ(format_f64(double(0.50012f)), "0.5001199841499329");
  EXPECT_EQ(format_f64(15.0), "15.0");
  EXPECT_EQ(format_f64(0.00001), "0.00001");
  EXPECT_EQ(format_f64(0.000001), "1e-6");
  EXPECT_EQ(format_f64(1e16), "1e+16");
  EXPECT_EQ(format_f64(std::nan("")), "null");
}

TEST(JsonText, StringsEscapeOnlyQuotesBackslashAndControls) {
  std::string out;
  append_string(out, "a\"b\\c\td\x01\x1f\x7f/\b\f\n\r \xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\td\\u0001\\u001f\x7f/\\b\\f\\n\\r \xC3\xA9\xE2\x82\xAC\"");
  out.clear();
  // The explicit length keeps the leading NUL. The bytes 0xFF and the cut-off 0xC3 are not valid
  // UTF-8, and each becomes U+FFFD.
  append_string(out, std::string("\0x\xFFy\xC3", 5));
  EXPECT_EQ(out, "\"\\u0000x\xEF\xBF\xBDy\xEF\xBF\xBD\"");
}

TEST(JsonText, PrettyAndCompactLayouts) {
  // The same calls drive both layouts; an empty array stays "[]" even in the pretty one.
  for (Layout layout : {Layout::Pretty, Layout::Compact}) {
    Writer w(layout);
    w.begin_object();
    w.key("name");
    w.string("x");
    w.key("list");
    w.begin_array();
    w.string("a");
    w.string("b");
    w.end_array();
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.key("inner");
    w.begin_object();
    w.key("n");
    w.u64(3);
    w.key("f");
    w.f32(0.5f);
    w.end_object();
    w.end_object();
    if (layout == Layout::Pretty) {
      EXPECT_EQ(w.text(),
                "{\n  \"name\": \"x\",\n  \"list\": [\n    \"a\",\n    \"b\"\n  ],\n  \"empty\": [],\n"
                "  \"inner\": {\n    \"n\": 3,\n    \"f\": 0.5\n  }\n}");
    } else {
      EXPECT_EQ(w.text(), R"({"name":"x","list":["a","b"],"empty":[],"inner":{"n":3,"f":0.5}})");
    }
  }
}

TEST(JsonText, SortedValueFormWidensFloats) {
  nlohmann::json v;
  v["type"] = "recording";
  v["total"] = widened(15.0f);
  v["elapsed"] = widened(0.50012f);
  v["bad"] = widened(NAN);
  // The keys go in as b, a and come out sorted, as nlohmann::json orders them.
  v["inner"] = {{"b", -1}, {"a", 7u}};
  EXPECT_EQ(dump(v), R"({"bad":null,"elapsed":0.5001199841499329,"inner":{"a":7,"b":-1},"total":15.0,"type":"recording"})");
}

}  // namespace
}  // namespace nuvela::json
