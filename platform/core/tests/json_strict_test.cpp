/*
 * Feeds literal texts to parse_strict, which yields a value or nothing, and then reads numbers out
 * of parsed values with read_u32, read_u64 and read_f32. The table covers what is refused as a
 * whole; the later tests cover what an accepted document keeps. A refused number is an empty
 * reader result, not a failed parse.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/core/json_strict.h"

namespace nuvela::json {
namespace {

TEST(JsonStrict, AcceptsAndRefusesTexts) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {R"({"a":1,"b":[true,null,"x"]})", true},
      {" \t\r\n{\"a\":1}\n\r\t ", true},
      {"{\"a\":1}x", false},
      {"{\"a\":1}{}", false},
      {"\xEF\xBB\xBF{\"a\":1}", false},
      {"{\"a\":1,\"a\":2}", false},
      {"{\"o\":{\"k\":1,\"k\":1}}", false},
      {"[{\"k\":1},{\"k\":1}]", true},  // equal keys in different objects
      {"{\"k\":{\"k\":1}}", true},
      {"{\"s\":\"\xC3\xA9\"}", true},
      {"{\"s\":\"\xC3\"}", false},
      {"{\"s\":\"\xED\xA0\x80\"}", false},  // encoded surrogate
      {"{\"s\":\"\\ud800\"}", false},       // lone surrogate escape
      {"{\"s\":\"\\ud83d\\ude00\"}", true},
      {"\xFF", false},
      {"{\"a\":1,}", false},
      {"{\"a\":1} // note", false},
      {"\f{}", false},
      {"", false},
      {"1e400", false},
      {std::string("[1]\0", 4), false},
      {std::string("{}\0x", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_strict(c.text).has_value(), c.accepted) << c.text;
}

// The second text has one closer too few, so depth alone must not decide the result. A parser
// taking one call frame per level could run out of stack here.
TEST(JsonStrict, DeepNestingNeitherCrashesNorPasses) {
  const size_t depth = 100000;
  EXPECT_TRUE(parse_strict(std::string(depth, '[') + std::string(depth, ']')));
  EXPECT_FALSE(parse_strict(std::string(depth, '[') + std::string(depth - 1, ']')));
}

TEST(JsonStrict, KeepsKeyOrderAndNumberKinds) {
  auto v = parse_strict(R"({"z":72,"y":72.0,"x":-1,"w":4294967296,"v":-0,"u":18446744073709551616})");
  ASSERT_TRUE(v);
  // Sorted keys would begin with "u".
  EXPECT_EQ(v->begin().key(), "z");
  EXPECT_EQ(read_u32((*v)["z"]), 72u);
  // 72.0 is whole but written as a float, so the integer reader refuses it. Below, 4294967296 is
  // 2^32, one past 32 bits, and 18446744073709551616 is 2^64, one past 64 bits.
  EXPECT_FALSE(read_u32((*v)["y"]));
  EXPECT_FALSE(read_u32((*v)["x"]));
  EXPECT_FALSE(read_u32((*v)["w"]));
  EXPECT_EQ(read_u64((*v)["w"]), 4294967296u);
  EXPECT_FALSE(read_u32((*v)["v"]));
  EXPECT_FALSE(read_u64((*v)["u"]));
  EXPECT_EQ(read_f32((*v)["x"]), -1.0f);
  EXPECT_EQ(read_f32((*v)["y"]), 72.0f);
  EXPECT_FALSE(read_f32(nlohmann::ordered_json("1.0")));
  EXPECT_FALSE(read_f32(nlohmann::ordered_json(nullptr)));
}

TEST(JsonStrict, FloatsNarrowToTheNearestFloatOrInfinity) {
  EXPECT_EQ(read_f32(*parse_strict("0.1")), 0.1f);
  EXPECT_EQ(read_f32(*parse_strict("3.4028235e38")), 3.4028235e38f);
  // 1e39 fits a double but not a float.
  EXPECT_EQ(read_f32(*parse_strict("1e39")), INFINITY);
  EXPECT_EQ(read_f32(*parse_strict("-1e39")), -INFINITY);
  EXPECT_TRUE(std::signbit(*read_f32(*parse_strict("-0.0"))));
}

}  // namespace
}  // namespace nuvela::json
