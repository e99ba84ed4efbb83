// Speech mixed with stationary noise: the suppressor must lower the noise in speech pauses and
// keep the speech. Speech comes from espeak-ng at test time when it and sox are installed, else
// from a synthetic voice; nothing recorded is stored in the repository. Prints its figures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/rnnoise/suppressor.h"
#include "platform/rnnoise/tests/synthetic.h"

namespace nuvela::rnnoise {
namespace {

constexpr size_t kRate = 48000;

// One sentence spoken by espeak-ng, resampled to 48 kHz float; empty when the tools are missing.
std::vector<float> speak(const std::string& text) {
  const std::string cmd = "espeak-ng -v en-us -s 150 --stdout \"" + text +
                          "\" 2>/dev/null | sox -q -t wav - -t raw -r 48000 -e floating-point -b 32 -c 1 - "
                          "2>/dev/null";
  std::vector<float> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  float buf[4096];
  size_t n;
  while ((n = fread(buf, sizeof(float), 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

// Sentences separated by pauses, starting after one second of noise alone.
std::vector<float> speech_with_pauses(bool& synthetic) {
  const char* sentences[] = {"The quick brown fox jumps over the lazy dog.",
                             "Please call me back when you are ready to start the meeting.",
                             "We will review the results together tomorrow morning."};
  std::vector<float> speech(kRate, 0.f);
  synthetic = false;
  for (const char* s : sentences) {
    auto spoken = speak(s);
    if (spoken.size() < kRate / 2) {
      synthetic = true;
      break;
    }
    speech.insert(speech.end(), spoken.begin(), spoken.end());
    speech.insert(speech.end(), size_t(0.7 * kRate), 0.f);
  }
  if (synthetic) {  // a gliding voice, 0.8 s on and 0.7 s off
    const auto voice = testing::gliding_voice(size_t(0.8 * kRate), 1.0, 0.0);
    speech.assign(kRate, 0.f);
    for (int i = 0; i < 4; ++i) {
      speech.insert(speech.end(), voice.begin(), voice.end());
      speech.insert(speech.end(), size_t(0.7 * kRate), 0.f);
    }
  }
  speech.resize(speech.size() / kFrameSize * kFrameSize);
  return speech;
}

std::vector<float> stationary_noise(size_t samples, double lowpass) {
  std::vector<float> n(samples);
  testing::Lcg rng(99);
  double y = 0.0;
  for (auto& v : n) {
    y = lowpass * y + (1.0 - lowpass) * rng.next();
    v = float(y);
  }
  return n;
}

double energy(const float* x, size_t n) {
  double e = 0.0;
  for (size_t i = 0; i < n; ++i) e += double(x[i]) * double(x[i]);
  return e;
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

TEST(NoiseReduction, LowersNoiseInPausesAndKeepsSpeech) {
  bool synthetic = false;
  auto speech = speech_with_pauses(synthetic);
  const size_t frames = speech.size() / kFrameSize;

  std::vector<double> speech_energy(frames);
  double peak = 0.0, active = 0.0;
  size_t active_frames = 0;
  for (size_t t = 0; t < frames; ++t) {
    speech_energy[t] = energy(&speech[t * kFrameSize], kFrameSize);
    peak = std::max(peak, speech_energy[t]);
  }
  for (double e : speech_energy)
    if (e > peak * 1e-3) active += e, ++active_frames;
  // Active speech at -26 dB below full scale, in 16-bit sample scale.
  const double speech_gain = 32768.0 * std::pow(10.0, -26.0 / 20.0) / std::sqrt(active / double(active_frames * kFrameSize));
  for (auto& v : speech) v = float(v * speech_gain);
  for (auto& e : speech_energy) e *= speech_gain * speech_gain;
  peak *= speech_gain * speech_gain;
  active *= speech_gain * speech_gain;

  std::printf("speech: %s, %.1f s\n", synthetic ? "synthetic voice" : "espeak-ng", double(speech.size()) / kRate);
  struct Case {
    const char* name;
    double lowpass, snr_db;
  };
  for (auto c : {Case{"white noise, SNR 10 dB", 0.0, 10.0}, Case{"low-passed noise, SNR 5 dB", 0.9, 5.0}}) {
    auto noise = stationary_noise(speech.size(), c.lowpass);
    const double noise_gain = std::sqrt(active / double(active_frames * kFrameSize) /
                                        (energy(noise.data(), noise.size()) / double(noise.size())) *
                                        std::pow(10.0, -c.snr_db / 10.0));
    std::vector<float> mix(speech.size()), out(speech.size());
    for (size_t i = 0; i < mix.size(); ++i) {
      noise[i] = float(noise[i] * noise_gain);
      mix[i] = speech[i] + noise[i];
    }
    Suppressor s;
    for (size_t t = 0; t < frames; ++t)
      s.process_frame(std::span<const float, kFrameSize>(mix.data() + t * kFrameSize, kFrameSize),
                      std::span<float, kFrameSize>(out.data() + t * kFrameSize, kFrameSize));

    // Compare output frame t + 1 with input frame t (one frame of delay); skip the first second,
    // where the suppressor is still learning the noise.
    double pause_in = 0, pause_out = 0, speech_in = 0, speech_out = 0, err_in = 0, err_out = 0;
    for (size_t t = kRate / kFrameSize; t + 1 < frames; ++t) {
      const float* x = &mix[t * kFrameSize];
      const float* y = &out[(t + 1) * kFrameSize];
      const float* sp = &speech[t * kFrameSize];
      if (speech_energy[t] < peak * 1e-6) {
        pause_in += energy(x, kFrameSize);
        pause_out += energy(y, kFrameSize);
      } else if (speech_energy[t] > peak * 1e-2) {
        speech_in += speech_energy[t];
        speech_out += energy(y, kFrameSize);
        for (size_t i = 0; i < kFrameSize; ++i) {
          err_in += double(x[i] - sp[i]) * double(x[i] - sp[i]);
          err_out += double(y[i] - sp[i]) * double(y[i] - sp[i]);
        }
      }
    }
    const double pause_reduction = db(pause_in / pause_out);
    const double speech_level = db(speech_out / speech_in);
    const double snr_in = db(speech_in / err_in), snr_out = db(speech_in / err_out);
    std::printf("%-28s noise in pauses -%.1f dB, speech level %+.1f dB, SNR in speech %.1f -> %.1f dB\n",
                c.name, pause_reduction, speech_level, snr_in, snr_out);
    EXPECT_GT(pause_reduction, 10.0) << c.name;
    EXPECT_GT(speech_level, -4.0) << c.name;
    EXPECT_GT(snr_out, snr_in) << c.name;
  }
}

}  // namespace
}  // namespace nuvela::rnnoise
