// The pitch correlations' vector code gives the portable code's values to the last bit, for
// lag ranges that do and do not fill whole vectors.
#include "platform/rnnoise/pitch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace nuvela::rnnoise {
namespace {

TEST(PitchCorrelations, VectorCodeEqualsPortableCodeExactly) {
  std::vector<double> x(432);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.07 * double(i)) * 3000.0 + std::cos(0.31 * double(i) * i) * 500.0;
  for (const auto& [first, last] : {std::pair<size_t, size_t>{15, 192}, {15, 15}, {20, 22}, {31, 38}, {100, 104}}) {
    std::vector<double> fast(last - first + 1), portable(last - first + 1);
    pitch_correlations(x.data(), x.size(), 240, first, last, fast.data());
    pitch_correlations(x.data(), x.size(), 240, first, last, portable.data(), true);
    for (size_t i = 0; i < fast.size(); ++i) ASSERT_EQ(fast[i], portable[i]) << "lag " << first + i;
    EXPECT_GT(fast[0], -1.0);
  }
}

}  // namespace
}  // namespace nuvela::rnnoise
