/*
 * Derives the acceptance thresholds and applies changes to the state that the gate and the worker
 * share. A voiceprint's statistics become thresholds, the environment may replace them, and the
 * result is installed together with the voiceprint under inner_mutex. Loading, parsing and logging
 * happen before the lock is taken, and the atomics are updated after it is released. switch_on
 * succeeds only once load_model and set_voiceprint have both stored their result.
 */
#include "engine/src/voicelock/state.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/core/log.h"

namespace nuvela::voicelock {

namespace {

constexpr const char* kTarget = "nuvela_engine::voicelock";

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = uint8_t(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // Checked before the continuation bytes are read, so a lead byte at the end of the text cannot
    // cause a read past it.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto d = uint8_t(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, values above 0x10FFFF and surrogates: the bytes C0 80 decode to 0,
    // which needs one byte, not two.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// The whole text as a decimal float (an optional sign, digits with an optional point and
// exponent, or inf / infinity / nan); nothing around it.
std::optional<float> parse_f32(std::string_view s) {
  // std::from_chars accepts no leading plus, so one is removed here; a second is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || std::isspace(uint8_t(s.front()))) return std::nullopt;
  for (char c : s)
    if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return std::nullopt;  // no hexadecimal forms
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // from_chars reports success on a valid prefix, so the end position must be tested too: "0.5abc"
  // stops after 0.5.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return float(v);
}

// A float widened for the log through its shortest decimal form, so 0.9f shows as 0.9.
double for_log(float v) {
  if (!std::isfinite(v)) return double(v);
  char buf[32];
  // A direct cast of 0.9f would give about 0.89999998.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

// An unset, badly encoded or unparsable variable gives no value, so the derived threshold stays.
std::optional<float> env_float(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return parse_f32(v);
}

}  // namespace

const char* speaker_state_name(SpeakerState s) {
  switch (s) {
    case SpeakerState::Owner: return "Owner";
    case SpeakerState::Foreign: return "Foreign";
    default: return "Unknown";
  }
}

Thresholds thresholds_from_voiceprint(const Voiceprint& vp) {
  Thresholds t{VoiceLockState::kDefaultOpen, VoiceLockState::kDefaultClose};
  if (!vp.self_similarity_mean || !vp.self_similarity_std) return t;
  const float mean = *vp.self_similarity_mean;
  if (std::isfinite(mean)) {
    float sd = *vp.self_similarity_std;
    // std::max returns its first argument when that is NaN, so a NaN here would reach `open` and
    // pass both range tests.
    if (std::isnan(sd)) sd = 0.0f;
    // Mean 0.8 with std 0.05 gives margin 0.2, open 0.6 and close 0.5. Mean 0.55 gives 0.35,
    // raised to 0.4, and close 0.3.
    const float margin = std::max(2.0f * std::max(sd, 0.0f), 0.2f);
    t.open = mean - margin;
    if (t.open < 0.4f) t.open = 0.4f;
    if (t.open > 0.7f) t.open = 0.7f;
  }
  t.close = t.open - 0.1f;
  return t;
}

Thresholds thresholds_from_env(Thresholds derived) {
  // `close` is not derived again from an overridden `open`: with 0.6 / 0.5 derived, setting only
  // NUVELA_VL_OPEN to 0.65 gives 0.65 / 0.5.
  if (auto v = env_float("NUVELA_VL_OPEN")) derived.open = *v;
  if (auto v = env_float("NUVELA_VL_CLOSE")) derived.close = *v;
  return derived;
}

Status VoiceLockState::load_model(const std::filesystem::path& path) {
  auto model = SpeakerModel::load(path);
  if (!model) return model.take_error();
  auto loaded = std::make_shared<SpeakerModel>(std::move(*model));
  {
    std::lock_guard lock(inner_mutex);
    inner.model.swap(loaded);
  }
  // Set after the swap, so a thread that sees true finds a model in `inner`.
  model_loaded.store(true);
  return ok_status();  // the previous model, if any, is released here, outside the lock
}

void VoiceLockState::set_voiceprint(Voiceprint voiceprint) {
  const Thresholds t = thresholds_from_env(thresholds_from_voiceprint(voiceprint));
  NV_INFO(kTarget, "Voice Lock : empreinte chargée", {"version", voiceprint.version},
          {"segments", voiceprint.segments}, {"accept", for_log(t.open)}, {"reject", for_log(t.close)});
  auto installed = std::make_shared<Voiceprint>(std::move(voiceprint));
  {
    std::lock_guard lock(inner_mutex);
    // The swap leaves the previous voiceprint in `installed`, which lets go of it after the lock
    // is released.
    inner.voiceprint.swap(installed);
    inner.open = t.open;
    inner.close = t.close;
  }
  // Raised only after the installation, so whoever sees the new number and takes the lock finds
  // the new voiceprint and thresholds.
  generation.fetch_add(1);
  verdict->store_state(SpeakerState::Unknown);
  enrolled.store(true);
}

Status VoiceLockState::switch_on() {
  if (!model_loaded.load()) return Error(kNoModelText);
  if (!enrolled.load()) return Error(kNotEnrolledText);
  enabled->store(true);
  return ok_status();
}

void VoiceLockState::switch_off() {
  enabled->store(false);
  generation.fetch_add(1);
  // A Foreign verdict left in place would lower the gain as soon as the switch went on again.
  verdict->store_state(SpeakerState::Unknown);
}

}  // namespace nuvela::voicelock
