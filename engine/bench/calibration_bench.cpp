// What the analysis of a 15 s calibration recording costs once the recording has ended: voice
// activity detection, the three analyses, scores, advice and settings, then the three JSON forms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "engine/src/calibration/analysis.h"
#include "engine/src/calibration/environment.h"
#include "engine/src/calibration/signal.h"
#include "engine/src/calibration/speech.h"
#include "engine/src/calibration/vad.h"
#include "engine/tests/calibration/synthetic_voice.h"
#include "platform/core/json_text.h"

namespace {

using namespace nuvela;
using namespace nuvela::calibration;

// Times `work` and keeps the shortest run, since interruptions from the rest of the system can
// only add time. The starting value of 1e30 is above any real duration, so the first run always
// replaces it.
template <typename F>
double best_ms(int runs, F&& work) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  const std::vector<float> x = testing::fifteen_seconds();
  // Computed once outside the timings, so the signal, environment and speech rows do not include
  // the cost of voice detection.
  const std::vector<VadSegment> segments = vad(x);
  // Writes to a volatile must be carried out, so the compiler cannot discard results that nothing
  // else uses.
  volatile float sink = 0.0f;
  constexpr int kRuns = 10;

  std::printf("calibration analysis of a 15 s recording (best of %d runs)\n", kRuns);
  std::printf("  vad                 %7.2f ms\n", best_ms(kRuns, [&] { sink = float(vad(x).size()); }));
  std::printf("  signal              %7.2f ms\n", best_ms(kRuns, [&] { sink = signal::analyze(x, segments).rms_db; }));
  std::printf("  environment         %7.2f ms\n",
              best_ms(kRuns, [&] { sink = environment::analyze(x, segments).reverb_ms; }));
  std::printf("  speech              %7.2f ms\n",
              best_ms(kRuns, [&] { sink = speech::analyze(x, segments).speaking_level_db; }));
  CalibrationReport report;
  // Starts from the samples alone, without the segments prepared above. The report of the last run
  // is kept, and the JSON row below needs it, so this row has to come first.
  std::printf("  whole analysis      %7.2f ms\n", best_ms(kRuns, [&] { report = analyze_recording("Bench Mic", x).value(); }));
  std::printf("  three JSON forms    %7.3f ms\n", best_ms(kRuns, [&] {
                // Adding up the three lengths makes use of each string.
                sink = float(report.to_pretty_json().size() + CalibrationReport::to_compact_json(report).size() +
                             json::dump(report.to_value()).size());
              }));
  (void)sink;
  return 0;
}
