// The per-frame path runs on the pipeline thread and must not allocate. Counts every
// allocation of this test program through a replaced global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "murcore/src/lib.h"

namespace {
std::atomic<size_t> g_allocations{0};
}

// GCC pairs the inlined replacement with the new-expressions it serves and flags the free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace murcore {
namespace {

TEST(DspFramePath, AllocatesNothing) {
  DspState state(48000, 960, 480, 32, 2);
  state.init_erb_norm();
  state.init_unit_norm(96);
  std::vector<float> input(480, 0.25f), output(480), erb(32);
  std::vector<Complex> spectrum(481), low(96), enhanced(481);

  const size_t before = g_allocations.load();
  for (int frame = 0; frame < 10; ++frame) {
    state.frame_analysis(input, spectrum);
    state.erb_features(spectrum, 0.99f, erb);
    std::copy(spectrum.begin(), spectrum.begin() + 96, low.begin());
    state.unit_norm(low, 0.99f);
    enhanced = spectrum;  // same size: copies into the existing buffer
    post_filter(spectrum, enhanced, 0.02f);
    state.frame_synthesis(enhanced, output);
  }
  EXPECT_EQ(g_allocations.load() - before, 0u);
}

}  // namespace
}  // namespace murcore
