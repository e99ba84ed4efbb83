#include "murcore/src/inference/config_keys.h"

#include <charconv>
#include <string>

#include "murcore/src/fatal.h"
#include "murcore/src/lib.h"

namespace murcore {

using nuvela::Error;
using nuvela::Result;

namespace {

Error invalid(std::string_view key, std::string_view value, const Error& cause) {
  return Error("Invalid value " + std::string(value) + " for " + std::string(key) +
                   " in the model configuration",
               cause);
}

}  // namespace

Result<uint64_t> parse_u64(std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty()) return Error("not an unsigned integer: empty text");
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return Error("number too large for 64 bits");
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
  if (first.get(key)) return required_u64(first, key);
  if (second.get(key)) return required_u64(second, key);
  fatal("Model configuration has no key " + std::string(key) + " in section [" + first.name + "] or [" +
        second.name + "]");
}

Result<float> read_norm_alpha(const IniSection& df, uint64_t sr, uint64_t hop_size) {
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

Result<MurlaneConfig> read_murlane_config(const IniSection& df, const IniSection& murlane) {
  MurlaneConfig c;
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
  auto alpha = read_norm_alpha(df, c.sr, c.hop_size);
  if (!alpha) return alpha.take_error();
  c.norm_alpha = *alpha;
  return c;
}

}  // namespace murcore
