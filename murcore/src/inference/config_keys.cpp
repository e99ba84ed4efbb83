/*
 * Turns the text values of an INI document into checked numbers for setting up the model.
 * read_murlane_config is the main path: it fetches each key through required_u64, stores the
 * sizes, passes them to check_ranges and only then works out the normalisation factor. An absent
 * section or key ends the process through fatal, while text that does not parse or a number out of
 * range comes back as an error. The functions share no state, and the first fault met is the one
 * reported.
 */
#include "murcore/src/inference/config_keys.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "murcore/src/fatal.h"
#include "murcore/src/lib.h"

namespace murcore {

using nuvela::Error;
using nuvela::Result;

namespace {

// Keeps the parse error as the cause, so the message names the key and its text without losing the
// reason.
Error invalid(std::string_view key, std::string_view value, const Error& cause) {
  return Error("Invalid value " + std::string(value) + " for " + std::string(key) +
                   " in the model configuration",
               cause);
}

}  // namespace

Result<uint64_t> parse_u64(std::string_view text) {
  // Only one '+' is dropped: "+48" gives 48, while "++48" and "-48" fail, because from_chars
  // accepts no sign for an unsigned type.
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty()) return Error("not an unsigned integer: empty text");
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return Error("number too large for 64 bits");
  // from_chars stops at the first character it cannot use, so "48k" yields 48 with end short of
  // the text's end, and is refused here.
  if (ec != std::errc() || end != digits.data() + digits.size())
    return Error("not an unsigned integer: invalid digit");
  return value;
}

Result<float> parse_f32(std::string_view text) {
  // from_chars takes no '+' of its own; a '+' followed by another sign is not a number.
  const std::string_view body = text.starts_with('+') ? text.substr(1) : text;
  if (body.empty() || (text.starts_with('+') && body.starts_with('-'))) return Error("not a number");
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) return Error("number out of range for f32");
  if (ec != std::errc() || end != body.data() + body.size()) return Error("not a number");
  return value;
}

const IniSection& required_section(const IniDocument& config, std::string_view name) {
  const IniSection* section = config.section(name);
  if (!section) fatal("Model configuration has no section [" + std::string(name) + "]");
  return *section;
}

std::string_view required_value(const IniSection& section, std::string_view key) {
  auto value = section.get(key);
  if (!value)
    fatal("Model configuration has no key " + std::string(key) + " in section [" + section.name + "]");
  return *value;
}

Result<uint64_t> required_u64(const IniSection& section, std::string_view key) {
  const std::string_view value = required_value(section, key);
  auto parsed = parse_u64(value);
  if (!parsed) return invalid(key, value, parsed.error());
  return parsed;
}

Result<uint64_t> required_u64(const IniSection& first, const IniSection& second, std::string_view key) {
  // A key present in the first section wins even if its value does not parse; the second section
  // is no remedy for a bad value.
  if (first.get(key)) return required_u64(first, key);
  if (second.get(key)) return required_u64(second, key);
  fatal("Model configuration has no key " + std::string(key) + " in section [" + first.name + "] or [" +
        second.name + "]");
}

Result<float> read_norm_alpha(const IniSection& df, uint64_t sr, uint64_t hop_size) {
  // When norm_alpha is present, norm_tau is not looked up, so it may then be absent without ending
  // the process.
  if (auto alpha = df.get("norm_alpha")) {
    auto parsed = parse_f32(*alpha);
    if (!parsed) return invalid("norm_alpha", *alpha, parsed.error());
    return parsed;
  }
  const std::string_view tau_text = required_value(df, "norm_tau");
  auto tau = parse_f32(tau_text);
  if (!tau) return invalid("norm_tau", tau_text, tau.error());
  return compute_norm_alpha(sr, hop_size, *tau);
}

namespace {

// Sizes far beyond any network of this family but small enough that every buffer the runtime
// derives from them stays modest.
constexpr uint64_t kMaxSampleRate = 768000;
constexpr uint64_t kMaxFftSize = 1 << 16;
constexpr uint64_t kMaxFrames = 64;

// A configuration whose values parse but cannot describe a working model: refused with the key
// at fault, before any of them sizes a buffer or divides.
nuvela::Status check_ranges(const MurlaneConfig& c) {
  const auto bad = [](const char* key, uint64_t value, const std::string& why) {
    return Error("Invalid value " + std::to_string(value) + " for " + key + " in the model configuration: " + why);
  };
  if (c.sr == 0 || c.sr > kMaxSampleRate) return bad("sr", c.sr, "not a sample rate");
  // An even size makes fft_size / 2 + 1 the exact number of bins below: 960 gives 481.
  if (c.fft_size < 4 || c.fft_size > kMaxFftSize || c.fft_size % 2 != 0)
    return bad("fft_size", c.fft_size, "must be even, from 4 to " + std::to_string(kMaxFftSize));
  if (c.hop_size == 0 || c.hop_size > c.fft_size / 2) return bad("hop_size", c.hop_size, "must be from 1 to fft_size / 2");
  const uint64_t bins = c.fft_size / 2 + 1;
  if (c.nb_erb == 0 || c.nb_erb > bins) return bad("nb_erb", c.nb_erb, "must be from 1 to the number of bins");
  // Dividing rather than multiplying keeps a huge value from overflowing 64 bits, and nb_erb is
  // known to be non-zero by now. With 481 bins and 32 bands, 481 / 32 = 15 is the largest value
  // accepted.
  if (c.min_nb_erb_freqs == 0 || c.min_nb_erb_freqs > bins / c.nb_erb)
    return bad("min_nb_erb_freqs", c.min_nb_erb_freqs, "the bands would not fit the spectrum");
  if (c.nb_df == 0 || c.nb_df > bins) return bad("nb_df", c.nb_df, "must be from 1 to the number of bins");
  if (c.conv_lookahead > kMaxFrames) return bad("conv_lookahead", c.conv_lookahead, "too many frames");
  if (c.df_lookahead > kMaxFrames) return bad("df_lookahead", c.df_lookahead, "too many frames");
  // An order of 0 passes this line but fails the next check, which needs at least one frame more
  // than the larger look-ahead: with look-aheads of 2 and 1, the order must be 3 or more.
  if (c.df_order > kMaxFrames) return bad("df_order", c.df_order, "too many frames");
  // The deep filter reads the noisy spectrum the look-ahead back from the newest of df_order.
  if (c.df_order <= std::max(c.conv_lookahead, c.df_lookahead))
    return bad("df_order", c.df_order, "must be above the look-ahead (df_lookahead, conv_lookahead)");
  return nuvela::ok_status();
}

}  // namespace

Result<MurlaneConfig> read_murlane_config(const IniSection& df, const IniSection& murlane) {
  MurlaneConfig c;
  // The field pointers refer to the local c, so the table is only good within this call. A null
  // fallback means the key must be in the first section.
  struct Key {
    uint64_t* field;
    const IniSection* first;
    const IniSection* fallback;
    const char* name;
  };
  const Key keys[] = {
      {&c.sr, &df, nullptr, "sr"},
      {&c.hop_size, &df, nullptr, "hop_size"},
      {&c.fft_size, &df, nullptr, "fft_size"},
      {&c.min_nb_erb_freqs, &df, nullptr, "min_nb_erb_freqs"},
      {&c.nb_erb, &df, nullptr, "nb_erb"},
      {&c.nb_df, &df, nullptr, "nb_df"},
      {&c.df_order, &df, &murlane, "df_order"},
      {&c.conv_lookahead, &murlane, nullptr, "conv_lookahead"},
      {&c.df_lookahead, &df, &murlane, "df_lookahead"},
  };
  for (const Key& k : keys) {
    auto value = k.fallback ? required_u64(*k.first, *k.fallback, k.name) : required_u64(*k.first, k.name);
    if (!value) return value.take_error();
    *k.field = *value;
  }
  // The ranges come before the factor because the latter may be computed from sr and hop_size,
  // which are non-zero and bounded from here on.
  if (auto st = check_ranges(c); !st) return st.take_error();
  auto alpha = read_norm_alpha(df, c.sr, c.hop_size);
  if (!alpha) return alpha.take_error();
  // Written as a negated range so that nan, for which both comparisons are false, is refused as
  // well.
  if (!(*alpha >= 0.0f && *alpha <= 1.0f))
    return Error("Invalid normalisation factor " + std::to_string(*alpha) + " from the model configuration: must be from 0 to 1");
  c.norm_alpha = *alpha;
  return c;
}

}  // namespace murcore
