// The compiled-in networks on a short noisy recording (speech and noise made by
// tools/murlane/make_test_fixture.py, added here): the noise must drop in the speech pauses
// while the speech keeps its level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/src/denoise/murlane.h"
#include "platform/core/testing/speech_mixture.h"

namespace nuvela::denoise {
namespace {

constexpr size_t kBlock = 480;  // also the 10 ms frame of the measurements
constexpr size_t kEdgeGuard = 5;  // frames kept away from speech on each side of a pause frame

std::vector<float> read_s16(const char* name) {
  return nuvela::testing::read_s16_file(std::filesystem::path(NUVELA_SOURCE_DIR) / "engine/tests/denoise/data" / name);
}

double energy(const std::vector<float>& x, size_t frame) {
  double e = 0.0;
  for (size_t i = frame * kBlock; i < (frame + 1) * kBlock; ++i) e += double(x[i]) * x[i];
  return e;
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

TEST(MurlaneQuality, CompiledInNetworksRemoveTheNoiseAndKeepTheSpeech) {
  const auto speech = read_s16("speech.s16");
  const auto noise = read_s16("noise.s16");
  ASSERT_EQ(speech.size(), noise.size());
  ASSERT_GE(speech.size(), 100 * kBlock);

  auto made = MurlaneDenoiser::create();
  ASSERT_TRUE(made.ok()) << made.error().chain();
  MurlaneDenoiser& denoiser = **made;
  denoiser.set_attenuation_limit(false, 0.0f);
  std::vector<float> out(speech.size());
  for (size_t i = 0; i < speech.size(); ++i) out[i] = speech[i] + noise[i];
  for (size_t start = 0; start + kBlock <= out.size(); start += kBlock)
    denoiser.process(std::span(out).subspan(start, kBlock));
  // The output aligned with its input.
  const size_t latency = denoiser.latency_samples();
  out.erase(out.begin(), out.begin() + std::ptrdiff_t(latency));
  const size_t frames = out.size() / kBlock;

  // The speech's active level: the mean power of the frames within 40 dB of the loudest.
  std::vector<double> clean(frames);
  double loudest = 0.0;
  for (size_t k = 0; k < frames; ++k) loudest = std::max(loudest, clean[k] = energy(speech, k));
  double active_sum = 0.0;
  size_t active_frames = 0;
  for (double e : clean)
    if (e >= loudest * 1e-4) active_sum += e, ++active_frames;
  const double active = active_sum / double(active_frames);

  // Pauses: frames 40 dB or more below the active level, with no speech within the guard.
  // Speech: frames within 20 dB of the active level.
  double pause_noise = 0.0, pause_out = 0.0, speech_clean = 0.0, speech_out = 0.0;
  size_t pause_frames = 0, speech_frames = 0;
  for (size_t k = kEdgeGuard; k + kEdgeGuard < frames; ++k) {
    bool quiet = true;
    for (size_t j = k - kEdgeGuard; j <= k + kEdgeGuard; ++j) quiet = quiet && clean[j] <= active * 1e-4;
    if (quiet) {
      pause_noise += energy(noise, k), pause_out += energy(out, k), ++pause_frames;
    } else if (clean[k] >= active * 1e-2) {
      speech_clean += clean[k], speech_out += energy(out, k), ++speech_frames;
    }
  }
  ASSERT_GE(pause_frames, 50u);
  ASSERT_GE(speech_frames, 100u);

  const double noise_drop_db = db(pause_noise / pause_out);
  const double speech_level_db = db(speech_out / speech_clean);
  std::printf("murlane on the noisy fixture: noise in the pauses down %.1f dB (%zu frames), "
              "speech level %+.2f dB against the clean speech (%zu frames)\n",
              noise_drop_db, pause_frames, speech_level_db, speech_frames);
  EXPECT_GE(noise_drop_db, 10.0);
  EXPECT_LE(std::fabs(speech_level_db), 3.0);
}

}  // namespace
}  // namespace nuvela::denoise
