// The matrix and activation kernels: the vector code and the portable code against plain
// loops, on sizes that are not multiples of the vector width and with strided operands.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "platform/onnx/ops/kernels.h"

namespace nuvela::onnx {
namespace {

struct PortableOnly {
  explicit PortableOnly(bool on) { kernels::force_portable(on); }
  ~PortableOnly() { kernels::force_portable(false); }
};

TEST(Kernels, MatmulMatchesPlainLoopsOnEverySizeAndStride) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  struct Case {
    int64_t rows, cols, n;
    bool transposed_x, transposed_y;  // X as [n][cols] rather than [cols][n]; Y likewise
  };
  const Case cases[] = {{1, 1, 1, false, false},  {7, 5, 1, false, false},  {8, 8, 1, false, false},
                        {9, 3, 1, false, false},  {33, 17, 1, true, true},  {70, 13, 1, false, false},
                        {13, 11, 5, false, false}, {16, 9, 4, false, false}, {17, 23, 7, true, true},
                        {24, 4, 3, true, false},  {5, 2, 9, false, true}};
  for (const bool portable : {false, true}) {
    const PortableOnly guard(portable);
    for (const Case& c : cases) {
      std::vector<float> w(size_t(c.rows * c.cols)), b(size_t(c.rows)), x(size_t(c.cols * c.n));
      for (float& v : w) v = u(rng);
      for (float& v : b) v = u(rng);
      for (float& v : x) v = u(rng);
      // W stored column-major, to check the packing's strides too.
      const kernels::PackedMatrix packed = kernels::pack(w.data(), c.rows, c.cols, 1, c.rows, b.data());
      const int64_t x_k = c.transposed_x ? 1 : c.n, x_o = c.transposed_x ? c.cols : 1;
      const int64_t y_r = c.transposed_y ? 1 : c.n, y_o = c.transposed_y ? c.rows : 1;
      std::vector<float> y(size_t(c.rows * c.n) + 1, 42.f);  // one guard value past the end
      kernels::matmul(packed, x.data(), x_k, x_o, c.n, y.data(), y_r, y_o);
      for (int64_t r = 0; r < c.rows; ++r)
        for (int64_t o = 0; o < c.n; ++o) {
          double want = b[size_t(r)];
          for (int64_t k = 0; k < c.cols; ++k) want += double(w[size_t(r + k * c.rows)]) * x[size_t(k * x_k + o * x_o)];
          ASSERT_NEAR(y[size_t(r * y_r + o * y_o)], want, 1e-5) << portable << " " << c.rows << "x" << c.cols << "x" << c.n;
        }
      EXPECT_EQ(y.back(), 42.f) << "wrote past the output";
    }
  }
}

TEST(Kernels, OneColumnGivesTheSameValuesAsManyColumns) {
  // A frame-by-frame run and a whole-sequence run of a network must agree: a column's result
  // does not depend on how many columns are computed with it.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  const int64_t rows = 45, cols = 31, n = 6;
  std::vector<float> w(size_t(rows * cols)), x(size_t(cols * n));
  for (float& v : w) v = u(rng);
  for (float& v : x) v = u(rng);
  const auto packed = kernels::pack(w.data(), rows, cols, cols, 1);
  std::vector<float> all(size_t(rows * n));
  std::vector<float> one(static_cast<size_t>(rows));
  kernels::matmul(packed, x.data(), 1, cols, n, all.data(), 1, rows);
  for (int64_t o = 0; o < n; ++o) {
    kernels::matvec(packed, x.data() + o * cols, one.data());
    for (int64_t r = 0; r < rows; ++r) ASSERT_EQ(one[size_t(r)], all[size_t(o * rows + r)]) << o << " " << r;
  }
}

TEST(Kernels, ActivationsMatchTheLibraryAndKeepNaN) {
  std::vector<float> args;
  for (float v = -100.f; v <= 100.f; v += 0.37f) args.push_back(v);
  for (float v : {0.f, -0.f, 1e-6f, -1e-6f, 0.6249f, 0.625f, 0.6251f, 88.f, -88.f, 1e30f, -1e30f})
    args.push_back(v);
  args.push_back(std::numeric_limits<float>::quiet_NaN());
  for (const bool portable : {false, true}) {
    const PortableOnly guard(portable);
    std::vector<float> s = args, t = args;
    kernels::sigmoid_inplace(s.data(), s.size());
    kernels::tanh_inplace(t.data(), t.size());
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      const double x = args[i];
      const double want_s = 1.0 / (1.0 + std::exp(-x)), want_t = std::tanh(x);
      EXPECT_NEAR(s[i], want_s, 2e-7 * std::max(1.0, want_s)) << x;
      EXPECT_NEAR(t[i], want_t, 4e-7 * std::max(1e-3, std::fabs(want_t))) << x;
    }
    EXPECT_TRUE(std::isnan(s.back()) && std::isnan(t.back())) << portable;
  }
}

}  // namespace
}  // namespace nuvela::onnx
