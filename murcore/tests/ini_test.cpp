/*
 * Tests parse_ini on short texts: which value a section and key give, the order in which sections
 * and entries are kept, and the exact message for malformed lines. The tables hold one text per
 * case, which is parsed into a document of its own and then queried.
 */
#include "murcore/src/inference/ini.h"

#include <gtest/gtest.h>

#include <string>

namespace murcore {
namespace {

TEST(Ini, ReadsSectionsEntriesQuotesAndEscapes) {
  struct Case {
    const char* text;
    const char* section;
    const char* key;
    const char* value;  // nullptr: no such key
  };
  // A repeated key takes the last value, a reopened section continues the first one, entries
  // before any header go to the section with the empty name, and names are case-sensitive. Only
  // the first '=' splits a line. A backslash that starts no known escape stays, as in C:\models.
  const Case cases[] = {
      {"[df]\nsr = 48000\n", "df", "sr", "48000"},
      {"[df]\r\nsr=48000\r\n", "df", "sr", "48000"},
      {"\xEF\xBB\xBF[df]\nsr = 1\n", "df", "sr", "1"},
      {"; comment\n# comment\n[df]\n  fft_size =  960  \n", "df", "fft_size", "960"},
      {"[df]\nlsnr_min = -15 ; inline comment\n", "df", "lsnr_min", "-15"},
      {"[df]\nname = \"a ; b # c\"\n", "df", "name", "a ; b # c"},
      {"[df]\nname = 'single'\n", "df", "name", "single"},
      {"[df]\nname = \"say \\\"hi\\\"\\n\"\n", "df", "name", "say \"hi\"\n"},
      {"[df]\nname = semi\\;colon\n", "df", "name", "semi;colon"},
      {"[df]\npath = C:\\models\n", "df", "path", "C:\\models"},
      {"[df]\nempty =\n", "df", "empty", ""},
      {"[df]\nx = a=b\n", "df", "x", "a=b"},
      {"[df]\nsr = 1\nsr = 2\n", "df", "sr", "2"},
      {"[df]\nsr = 1\n[murlane]\nx = 0\n[df]\nnb_df = 96\n", "df", "sr", "1"},
      {"[df]\nsr = 1\n[murlane]\nx = 0\n[df]\nnb_df = 96\n", "df", "nb_df", "96"},
      {"top = 1\n[df]\n", "", "top", "1"},
      {"[DF]\nsr = 1\n", "df", "sr", nullptr},
      {"[df]\nSR = 1\n", "df", "sr", nullptr},
      {"[ df ]  ; spaced\nsr = 3\n", "df", "sr", "3"},
  };
  for (const Case& c : cases) {
    auto doc = parse_ini(c.text);
    ASSERT_TRUE(doc.ok()) << c.text << ": " << doc.error().message();
    const IniSection* section = doc->section(c.section);
    // The section itself can be missing, as when [DF] is looked up as df, so it is tested before
    // get() is called.
    auto value = section ? section->get(c.key) : std::nullopt;
    if (c.value) {
      ASSERT_TRUE(value.has_value()) << c.text;
      EXPECT_EQ(*value, c.value) << c.text;
    } else {
      EXPECT_FALSE(value.has_value()) << c.text;
    }
  }
}

TEST(Ini, KeepsSectionAndEntryOrder) {
  auto doc = parse_ini("[train]\nmodel = m\n[df]\nb = 2\na = 1\n");
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->sections.size(), 2u);
  EXPECT_EQ(doc->sections[0].name, "train");
  ASSERT_EQ(doc->sections[1].entries.size(), 2u);
  // b comes first because it was written first; sorting by key would swap the two.
  EXPECT_EQ(doc->sections[1].entries[0].first, "b");
  EXPECT_EQ(doc->sections[1].entries[1].first, "a");
  EXPECT_TRUE(parse_ini("").value().empty());
}

TEST(Ini, RejectsMalformedLinesWithTheLineNumber) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[df\nsr = 1\n", "line 1: section header without ']'"},
      {"[df]\nsr 48000\n", "line 2: expected 'key = value'"},
      {"[df]\n\n = 3\n", "line 3: entry without a key"},
      {"[df]\nname = \"open\n", "line 2: unterminated quoted value"},
      {"[df]\nname = \"a\" b\n", "line 2: text after quoted value"},
      {"[df] x\n", "line 1: text after section header"},
  };
  for (const Case& c : cases) {
    auto doc = parse_ini(c.text);
    ASSERT_FALSE(doc.ok()) << c.text;
    EXPECT_EQ(doc.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace murcore
