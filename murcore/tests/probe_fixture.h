#pragma once
// Model parameters made of the probe networks (tools/murlane/probe_networks.py) and the
// configuration they were made for (probe_networks/config.ini) with edits, and test signals.
// Nothing here depends on the compiled-in model, which may be any trained set.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "murcore/src/inference/ini.h"
#include "murcore/src/inference/model_params.h"

namespace murcore::testing {

inline std::vector<uint8_t> probe_file(const std::string& file_name) {
  const auto path = std::filesystem::path(NUVELA_SOURCE_DIR) / "murcore/tests/probe_networks" / file_name;
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> probe_bytes(const std::string& name) { return probe_file(name + ".onnx"); }

// The probe networks' configuration, with `value` set (or, when empty, the key removed).
struct ConfigEdit {
  std::string section, key, value;
};

inline IniDocument model_config(std::initializer_list<ConfigEdit> edits = {}) {
  const std::vector<uint8_t> text = probe_file("config.ini");
  IniDocument doc = parse_ini(std::string_view(reinterpret_cast<const char*>(text.data()), text.size())).value();
  for (const ConfigEdit& e : edits) {
    IniSection* section = nullptr;
    for (IniSection& s : doc.sections)
      if (s.name == e.section) section = &s;
    if (!section) section = &doc.sections.emplace_back(IniSection{e.section, {}});
    std::erase_if(section->entries, [&](const auto& kv) { return kv.first == e.key; });
    if (!e.value.empty()) section->entries.emplace_back(e.key, e.value);
  }
  return doc;
}

// An encoder giving a constant local SNR ("enc_lsnr_35", ... or "enc_echo"), a mask
// ("erb_dec_ones", "erb_dec_half", "erb_dec_nan") and coefficients ("df_dec_identity",
// "df_dec_count").
struct ProbeSet {
  std::string encoder = "enc_lsnr_10";
  std::string erb_decoder = "erb_dec_ones";
  std::string df_decoder = "df_dec_identity";
};

inline MurlaneModelParams probe_model(const ProbeSet& set = {}, IniDocument config = model_config()) {
  MurlaneModelParams p;
  p.config = std::move(config);
  p.encoder_bytes = probe_bytes(set.encoder);
  p.erb_decoder_bytes = probe_bytes(set.erb_decoder);
  p.df_decoder_bytes = probe_bytes(set.df_decoder);
  return p;
}

// Reproducible noise in [-amplitude, amplitude).
inline std::vector<float> noise(size_t n, float amplitude = 0.3f, uint32_t seed = 1) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = amplitude * (float(seed >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

inline std::vector<float> sine(size_t n, float hz, float amplitude = 0.3f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = amplitude * float(std::sin(2.0 * M_PI * hz * double(i) / 48000.0));
  return v;
}

// Largest |out[n] - gain x in[n - delay]| over n (in[m] = 0 for m < 0), from sample `from` on.
inline double worst_delayed_error(const std::vector<float>& in, const std::vector<float>& out, size_t delay,
                                  double gain = 1.0, size_t from = 0) {
  double worst = 0.0;
  for (size_t n = from; n < out.size(); ++n) {
    const double expected = n < delay ? 0.0 : gain * double(in[n - delay]);
    worst = std::max(worst, std::fabs(double(out[n]) - expected));
  }
  return worst;
}

}  // namespace murcore::testing
