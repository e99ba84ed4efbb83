/*
 * Turns the measurements into advice by comparing single fields with fixed limits. The checks are
 * independent, apart from the two opposite speaking-level cases, so several texts can appear
 * together. The order of the checks is the order of the list.
 */
#include "engine/src/calibration/recommend.h"

namespace nuvela::calibration {

std::vector<std::string> recommend(const SignalResult& signal, const EnvironmentResult& environment,
                                   const SpeechResult& speech) {
  // Every comparison with a NaN is false, so a NaN measurement gives no advice of its own.
  std::vector<std::string> out;
  // The limits here are exclusive: 20 dB gives no advice, 19.9 dB does.
  if (signal.snr_db < 20.0f) {
    out.emplace_back("Rapport signal/bruit faible. Essayez un micro externe ou reduisez le bruit ambiant.");
  }
  if (signal.clipping_pct > 0.1f) out.emplace_back("Saturation detectee. Reduisez le gain du microphone.");
  if (signal.headroom_db < 3.0f) {
    out.emplace_back("Marge dynamique tres faible. Baissez le gain pour eviter la distorsion.");
  }
  if (environment.background_noise_db > -30.0f) {
    out.emplace_back(
        "Bruit de fond eleve. Deplacez-vous dans un endroit plus calme ou utilisez un micro directionnel.");
  }
  if (environment.reverb_ms > 100.0f) {
    out.emplace_back("Reverberation detectee. Rapprochez-vous du microphone ou ajoutez un traitement acoustique.");
  }
  if (environment.distance == Distance::Far) {
    out.emplace_back("Microphone trop eloigne. Rapprochez-vous a moins de 30 cm.");
  }
  // Too quiet and too loud exclude each other; levels from -30 to -6 dB, both included, add
  // nothing.
  if (speech.speaking_level_db < -30.0f) {
    out.emplace_back("Niveau vocal tres faible. Parlez plus fort ou rapprochez-vous du micro.");
  } else if (speech.speaking_level_db > -6.0f) {
    out.emplace_back("Niveau vocal trop eleve. Eloignez-vous legerement ou reduisez le gain.");
  }
  if (speech.speaking_consistency_db > 10.0f) {
    out.emplace_back("Volume tres irregulier. Maintenez une distance et un volume constants.");
  }
  // Zero is also the field's default, so a frequency that was never set counts as no voice.
  if (speech.fundamental_freq_hz <= 0.0f) {
    out.emplace_back("Voix non detectee. Assurez-vous de parler pendant la calibration.");
  }
  // This has to stay the last check, because an empty list is its sign that nothing above applied.
  if (out.empty()) out.emplace_back("Configuration optimale. Aucun probleme detecte.");
  return out;
}

}  // namespace nuvela::calibration
