// INI text and the model configuration read from it: a configuration that reads without error
// must also build the signal-processing state it describes and run a frame through it.
#include <string_view>
#include <vector>

#include "fuzz/harness.h"
#include "murcore/src/inference/config_keys.h"
#include "murcore/src/inference/ini.h"
#include "murcore/src/lib.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nuvela::fuzz::quiet_logs();
  return 0;
}

namespace {
// A missing section or key stops the program by design; only complete configurations go on.
bool has_required_keys(const murcore::IniSection& df, const murcore::IniSection& murlane) {
  for (const char* k : {"sr", "hop_size", "fft_size", "min_nb_erb_freqs", "nb_erb", "nb_df"})
    if (!df.get(k)) return false;
  for (const char* k : {"df_order", "df_lookahead"})
    if (!df.get(k) && !murlane.get(k)) return false;
  if (!murlane.get("conv_lookahead")) return false;
  return df.get("norm_alpha") || df.get("norm_tau");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = murcore::parse_ini(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  const murcore::IniSection* df = doc->section("df");
  const murcore::IniSection* murlane = doc->section("murlane");
  if (!df || !murlane || !has_required_keys(*df, *murlane)) return 0;
  auto config = murcore::read_murlane_config(*df, *murlane);
  if (!config) return 0;
  murcore::DspState dsp(config->sr, config->fft_size, config->hop_size, config->nb_erb, config->min_nb_erb_freqs);
  dsp.init_erb_norm();
  dsp.init_unit_norm(config->nb_df);
  std::vector<float> frame(config->hop_size, 0.25f), out(config->hop_size);
  std::vector<murcore::Complex> spectrum(dsp.freq_size());
  std::vector<float> features(config->nb_erb);
  dsp.frame_analysis(frame, spectrum);
  dsp.erb_features(spectrum, config->norm_alpha, features);
  NV_FUZZ_CHECK(config->nb_df <= spectrum.size(), "nb_df beyond the spectrum");
  dsp.unit_norm(std::span(spectrum).first(config->nb_df), config->norm_alpha);
  dsp.frame_synthesis(spectrum, out);
  return 0;
}
