// Arbitrary samples into the recurrent suppressor back end, alone and inside the chain.
#include "engine/src/denoise/rnnoise.h"
#include "fuzz/frames.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nuvela::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvela;
  if (size == 0) return 0;
  // A fresh state per input: cheap, and a finding replays on its own.
  if (data[0] & 1) {
    chain::ProcessingChain chain(std::make_unique<denoise::RnnoiseDenoiser>());
    fuzz::run_frames(chain.denoiser(), &chain, data, size);
  } else {
    denoise::RnnoiseDenoiser denoiser;
    fuzz::run_frames(denoiser, nullptr, data, size);
  }
  return 0;
}
