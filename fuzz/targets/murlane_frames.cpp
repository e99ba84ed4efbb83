// Arbitrary samples into the network back end with the compiled-in model, alone and inside the
// chain. Setting the network up takes long, so one back end serves all inputs; the clean blocks
// at the end of each input show any lasting damage within that same input.
#include "engine/src/denoise/murlane.h"
#include "fuzz/frames.h"

namespace {
nuvela::chain::ProcessingChain* g_chain = nullptr;
nuvela::denoise::Denoiser* g_direct = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace nuvela;
  fuzz::quiet_logs();
  auto chained = denoise::MurlaneDenoiser::create();
  auto direct = denoise::MurlaneDenoiser::create();
  if (!chained || !direct) fuzz::finding("the compiled-in network cannot be set up");
  g_chain = new chain::ProcessingChain(std::move(chained.value()));
  g_direct = direct.value().release();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) nuvela::fuzz::run_frames(g_chain->denoiser(), g_chain, data, size);
  else nuvela::fuzz::run_frames(*g_direct, nullptr, data, size);
  return 0;
}
