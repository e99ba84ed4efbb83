/*
 * Tests how the [df] and [murlane] sections of an INI text become a MurlaneConfig. Cases edit one
 * valid base text, and read() passes the two parsed sections on. Three outcomes are kept apart:
 * usable values give a config, malformed or out-of-range values give an error result, and missing
 * sections or keys end the process, which the death tests catch.
 */
#include "murcore/src/inference/config_keys.h"

#include <gtest/gtest.h>

#include <string>

namespace murcore {
namespace {

// [murlane] must stay the last section and the text must end in a newline, because cases append
// lines that are meant to land in that section.
const char* const kModelConfig =
    "[train]\nmodel = murlane3\n"
    "[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\nnb_erb = 32\nnb_df = 96\n"
    "min_nb_erb_freqs = 2\ndf_order = 5\ndf_lookahead = 2\nnorm_tau = 1\n"
    "[murlane]\nconv_lookahead = 2\nconv_ch = 64\n";

IniDocument parse(const std::string& text) { return parse_ini(text).value(); }

nuvela::Result<MurlaneConfig> read(const IniDocument& doc) {
  return read_murlane_config(required_section(doc, "df"), required_section(doc, "murlane"));
}

TEST(ConfigKeys, ModelConfigurationGivesTheModelSizes) {
  const IniDocument doc = parse(kModelConfig);
  auto c = read(doc);
  ASSERT_TRUE(c.ok()) << c.error().chain();
  EXPECT_EQ(c->sr, 48000u);
  EXPECT_EQ(c->fft_size, 960u);
  EXPECT_EQ(c->hop_size, 480u);
  EXPECT_EQ(c->nb_erb, 32u);
  EXPECT_EQ(c->nb_df, 96u);
  EXPECT_EQ(c->min_nb_erb_freqs, 2u);
  EXPECT_EQ(c->df_order, 5u);
  EXPECT_EQ(c->df_lookahead, 2u);
  EXPECT_EQ(c->conv_lookahead, 2u);
  EXPECT_FLOAT_EQ(c->norm_alpha, 0.99f);
  EXPECT_EQ(required_value(required_section(doc, "train"), "model"), "murlane3");
}

// Changes the first match only and returns the text unchanged when nothing matches, so a misspelt
// pattern would run the case on the unedited configuration.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(ConfigKeys, FallbacksAndPrecedence) {
  struct Case {
    const char* what;
    std::string text;
    uint64_t df_order, df_lookahead;
    float norm_alpha;
  };
  const std::string base = kModelConfig;
  // A key missing from [df] is taken from [murlane], but [df] wins when both have it: the appended
  // 7 and 9 give way to 5 and 2. norm_alpha likewise wins over norm_tau. For norm_tau 0.5 the
  // factor is exp(-480 / (48000 * 0.5)), about 0.9802, hence 0.98.
  const Case cases[] = {
      {"df_order only in murlane", replace(base, "df_order = 5\n", "") + "df_order = 3\n", 3, 2, 0.99f},
      {"df_lookahead only in murlane", replace(base, "df_lookahead = 2\n", "") + "df_lookahead = 1\n", 5, 1, 0.99f},
      {"df wins over murlane", base + "df_order = 7\ndf_lookahead = 9\n", 5, 2, 0.99f},
      {"norm_alpha is used as written", replace(base, "norm_tau = 1\n", "norm_alpha = 0.95\nnorm_tau = 1\n"), 5, 2, 0.95f},
      {"norm_alpha needs no norm_tau", replace(base, "norm_tau = 1\n", "norm_alpha = 0.9\n"), 5, 2, 0.9f},
      {"norm_tau gives the alpha", replace(base, "norm_tau = 1\n", "norm_tau = 0.5\n"), 5, 2, 0.98f},
      {"leading plus", replace(base, "df_order = 5", "df_order = +4"), 4, 2, 0.99f},
  };
  for (const Case& c : cases) {
    auto config = read(parse(c.text));
    ASSERT_TRUE(config.ok()) << c.what << ": " << config.error().chain();
    EXPECT_EQ(config->df_order, c.df_order) << c.what;
    EXPECT_EQ(config->df_lookahead, c.df_lookahead) << c.what;
    EXPECT_FLOAT_EQ(config->norm_alpha, c.norm_alpha) << c.what;
  }
}

TEST(ConfigKeys, ValuesThatDoNotParseAreErrors) {
  const std::string base = kModelConfig;
  // The key is present in these cases, so bad text must come back as an error and not stop the
  // program. 18446744073709551616 is 2^64, one above the largest uint64_t, and an empty value
  // counts as invalid, not as missing.
  const std::pair<std::string, std::string> cases[] = {
      {"fft_size = 960", "fft_size = 960.0"},     {"fft_size = 960", "fft_size = -960"},
      {"fft_size = 960", "fft_size = 9 60"},      {"fft_size = 960", "fft_size = "},
      {"fft_size = 960", "fft_size = +"},         {"fft_size = 960", "fft_size = 18446744073709551616"},
      {"conv_lookahead = 2", "conv_lookahead = two"}, {"norm_tau = 1", "norm_tau = 1s"},
      {"norm_tau = 1", "norm_tau = +-1"},         {"norm_tau = 1", "norm_alpha = 0,99"},
  };
  for (const auto& [from, to] : cases) {
    auto config = read(parse(replace(base, from, to)));
    ASSERT_FALSE(config.ok()) << to;
    EXPECT_NE(config.error().message().find("Invalid value"), std::string::npos) << config.error().message();
  }
  // Largest value that fits still parses (and is then refused by the range check below).
  EXPECT_EQ(parse_u64("18446744073709551615").value(), UINT64_MAX);
}

TEST(ConfigKeys, AbsurdValuesAreErrorsNamingTheKey) {
  const std::string base = kModelConfig;
  // These values parse as numbers but break a limit. A 960-point transform has 960 / 2 + 1 = 481
  // bins, so nb_df 482 is one too many, and two hops of 481 need 962 samples. The largest values
  // sit next to 2^64, where doubling or adding in a check could wrap around.
  const std::pair<std::string, std::string> cases[] = {
      {"hop_size = 480", "hop_size = 0"},
      {"hop_size = 480", "hop_size = 481"},  // more than half the transform
      {"fft_size = 960", "fft_size = 961"},
      {"fft_size = 960", "fft_size = 18446744073709551614"},
      {"sr = 48000", "sr = 0"},
      {"nb_erb = 32", "nb_erb = 0"},
      {"nb_df = 96", "nb_df = 482"},
      {"nb_df = 96", "nb_df = 18446744073709551615"},
      {"min_nb_erb_freqs = 2", "min_nb_erb_freqs = 0"},
      {"min_nb_erb_freqs = 2", "min_nb_erb_freqs = 4294967296"},
      {"df_order = 5", "df_order = 2"},  // not above the look-ahead
      {"df_order = 5", "df_order = 0"},
      {"df_lookahead = 2", "df_lookahead = 5"},
      {"df_lookahead = 2", "df_lookahead = 18446744073709551615"},
      {"conv_lookahead = 2", "conv_lookahead = 9"},
      {"norm_tau = 1", "norm_tau = nan"},
      {"norm_tau = 1", "norm_alpha = 1.5"},
      {"norm_tau = 1", "norm_alpha = -inf"},
  };
  for (const auto& [from, to] : cases) {
    auto config = read(parse(replace(base, from, to)));
    ASSERT_FALSE(config.ok()) << to;
    // The text up to the first space is the key, such as hop_size. A message about the
    // normalisation factor is accepted in its place, since that factor can come from either of two
    // keys.
    const std::string key = to.substr(0, to.find(' '));
    const std::string message = config.error().message();
    EXPECT_TRUE(message.find(key) != std::string::npos || message.find("normalisation factor") != std::string::npos)
        << to << ": " << message;
  }
}

TEST(ConfigKeysDeathTest, MissingSectionsAndKeysStopTheProgram) {
  const std::string base = kModelConfig;
  EXPECT_DEATH(read(parse(replace(base, "[murlane]", "[other]"))), "no section \\[murlane\\]");
  EXPECT_DEATH(read(parse(replace(base, "fft_size = 960\n", ""))), "no key fft_size in section \\[df\\]");
  // conv_lookahead has no fallback: it is refused although the reopened [df] section holds it,
  // unlike df_order below, which is looked up in both sections.
  EXPECT_DEATH(read(parse(replace(base, "conv_lookahead = 2\n", "") + "[df]\nconv_lookahead = 2\n")),
               "no key conv_lookahead in section \\[murlane\\]");
  EXPECT_DEATH(read(parse(replace(base, "df_order = 5\n", ""))), "no key df_order in section \\[df\\] or \\[murlane\\]");
  EXPECT_DEATH(read(parse(replace(base, "norm_tau = 1\n", ""))), "no key norm_tau");
  // A value that does not parse ends the reading before a later missing key is looked up.
  auto early = read(parse(replace(replace(base, "sr = 48000", "sr = x"), "conv_lookahead = 2\n", "")));
  // Getting this far shows that the missing conv_lookahead was not looked up, since that would
  // have ended the test process.
  EXPECT_FALSE(early.ok());
}

}  // namespace
}  // namespace murcore
