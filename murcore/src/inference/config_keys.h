#pragma once
// The keys of the model configuration that the runtime reads, with their fallbacks.
// A missing section or key stops the program (the compiled-in configuration has them all);
// a value that does not parse is an error the caller can recover from.
#include <cstdint>
#include <string_view>

#include "murcore/src/inference/ini.h"
#include "platform/core/error.h"

namespace murcore {

// Frame sizes and normalisation of the model, in the units of the configuration.
struct MurlaneConfig {
  uint64_t sr = 0;
  uint64_t hop_size = 0;
  uint64_t fft_size = 0;
  uint64_t min_nb_erb_freqs = 0;
  uint64_t nb_erb = 0;
  uint64_t nb_df = 0;
  uint64_t df_order = 0;
  uint64_t conv_lookahead = 0;
  uint64_t df_lookahead = 0;
  float norm_alpha = 0.0f;
};

// Decimal digits with an optional leading '+', at most 64 bits, nothing else.
nuvela::Result<uint64_t> parse_u64(std::string_view text);
// Decimal floating-point text (also inf and nan), nothing else.
nuvela::Result<float> parse_f32(std::string_view text);

const IniSection& required_section(const IniDocument& config, std::string_view name);
std::string_view required_value(const IniSection& section, std::string_view key);
nuvela::Result<uint64_t> required_u64(const IniSection& section, std::string_view key);
// Taken from the first section when it has the key, else from the second.
nuvela::Result<uint64_t> required_u64(const IniSection& first, const IniSection& second,
                                      std::string_view key);
// [df] norm_alpha as written, else computed from [df] norm_tau.
nuvela::Result<float> read_norm_alpha(const IniSection& df, uint64_t sr, uint64_t hop_size);

// Reads, in this order: sr, hop_size, fft_size, min_nb_erb_freqs, nb_erb, nb_df from [df];
// df_order ([df], else [murlane]); conv_lookahead ([murlane]); df_lookahead ([df], else
// [murlane]); then the normalisation factor. Values that parse but cannot describe a working
// model (hop_size 0, an odd or huge fft_size, df_order not above the look-ahead, a huge
// look-ahead, a factor outside 0..1, ...) are errors naming the key.
nuvela::Result<MurlaneConfig> read_murlane_config(const IniSection& df, const IniSection& murlane);

}  // namespace murcore
