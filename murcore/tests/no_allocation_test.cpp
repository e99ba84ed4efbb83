// The per-frame path runs on the pipeline thread and must not allocate. Counts every
// allocation of this test program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "murcore/src/lib.h"
#include "platform/core/testing/alloc_counter.h"

namespace murcore {
namespace {

TEST(DspFramePath, AllocatesNothing) {
  DspState state(48000, 960, 480, 32, 2);
  state.init_erb_norm();
  state.init_unit_norm(96);
  std::vector<float> input(480, 0.25f), output(480), erb(32);
  std::vector<Complex> spectrum(481), low(96), enhanced(481);

  const size_t before = nuvela::testing::allocations();
  for (int frame = 0; frame < 10; ++frame) {
    state.frame_analysis(input, spectrum);
    state.erb_features(spectrum, 0.99f, erb);
    std::copy(spectrum.begin(), spectrum.begin() + 96, low.begin());
    state.unit_norm(low, 0.99f);
    enhanced = spectrum;  // same size: copies into the existing buffer
    post_filter(spectrum, enhanced, 0.02f);
    state.frame_synthesis(enhanced, output);
  }
  EXPECT_EQ(nuvela::testing::allocations() - before, 0u);
}

}  // namespace
}  // namespace murcore
