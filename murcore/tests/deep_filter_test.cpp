/*
 * Tests deep_filter, which replaces the lowest bins of a spectrum with a complex weighted sum over
 * the window's entries and leaves the higher bins as they were. Window and spectrum are filled
 * with numbers that depend on their position, so that a wrong frame, channel or bin shows in the
 * result. The values are small integers and simple fractions, exact in float, which is why results
 * are compared for equality.
 */
#include "murcore/src/inference/deep_filter.h"

#include <gtest/gtest.h>

namespace murcore {
namespace {

using nuvela::onnx::Shape;
using nuvela::onnx::Tensor;

// The four sizes all differ, so swapped dimensions do not cancel out. The window gets kOrder + 1
// entries, of which the filter uses entries 0 to kOrder - 1.
constexpr int64_t kBins = 7, kLow = 3, kOrder = 4, kChannels = 2;

// Entry t of the window: bin f of channel c holds (100 t + 10 c + f, -(100 t + 10 c + f) / 2).
SpectrumWindow numbered_window() {
  SpectrumWindow w;
  // As many pushes follow as there are entries, so none of these placeholders remains.
  w.fill(kOrder + 1, Tensor(nuvela::onnx::DType::F32, Shape{kChannels, 1, 1, kBins, 2}));
  for (int64_t t = 0; t < kOrder + 1; ++t) {
    Tensor s(nuvela::onnx::DType::F32, Shape{kChannels, 1, 1, kBins, 2});
    for (int64_t c = 0; c < kChannels; ++c)
      for (int64_t f = 0; f < kBins; ++f) {
        const float v = float(100 * t + 10 * c + f);
        s.f32()[(c * kBins + f) * 2] = v;
        s.f32()[(c * kBins + f) * 2 + 1] = -v / 2;
      }
    w.push(s);
  }
  return w;
}

Complex bin(const Tensor& t, int64_t c, int64_t f) {
  return {t.f32()[(c * kBins + f) * 2], t.f32()[(c * kBins + f) * 2 + 1]};
}

Tensor coefs_with(Complex tap_value, int64_t tap) {
  Tensor k(nuvela::onnx::DType::F32, Shape{kChannels, kLow, kOrder, 2});
  // Clears all taps first; a negative tap then leaves the coefficients at zero.
  k.fill_zero();
  if (tap >= 0)
    for (int64_t c = 0; c < kChannels; ++c)
      for (int64_t f = 0; f < kLow; ++f) {
        k.f32()[((c * kLow + f) * kOrder + tap) * 2] = tap_value.real();
        k.f32()[((c * kLow + f) * kOrder + tap) * 2 + 1] = tap_value.imag();
      }
  return k;
}

Tensor gained_spectrum() {
  Tensor out(nuvela::onnx::DType::F32, Shape{kChannels, 1, 1, kBins, 2});
  for (size_t i = 0; i < out.size(); ++i) out.f32()[i] = 0.25f + float(i);
  return out;
}

TEST(DeepFilterStep, OneTapPicksItsFrameAndRotates) {
  const SpectrumWindow window = numbered_window();  // entry 0 (oldest) is frame 1
  struct Case {
    int64_t tap;
    Complex value;
    Complex (*expect)(Complex x);
  };
  const Case cases[] = {
      {0, {1, 0}, [](Complex x) { return x; }},
      {2, {1, 0}, [](Complex x) { return x; }},
      {3, {0, 1}, [](Complex x) { return Complex(-x.imag(), x.real()); }},  // 90 degrees
      {1, {0.5f, 0}, [](Complex x) { return 0.5f * x; }},
      {-1, {0, 0}, [](Complex) { return Complex(0, 0); }},  // all-zero coefficients
  };
  for (const Case& c : cases) {
    Tensor out = gained_spectrum();
    // deep_filter writes into out, so the upper bins need a separate copy to be compared with.
    const Tensor before = out.deep_copy();
    ASSERT_TRUE(deep_filter(window, coefs_with(c.value, c.tap), kLow, kOrder, kBins, out).ok());
    // Tap -1 has no frame; entry 0 merely fills the place, since that case's expectation ignores
    // its argument.
    const Tensor& frame = window[size_t(std::max<int64_t>(c.tap, 0))];
    for (int64_t ch = 0; ch < kChannels; ++ch)
      for (int64_t f = 0; f < kBins; ++f)
        EXPECT_EQ(bin(out, ch, f), f < kLow ? c.expect(bin(frame, ch, f)) : bin(before, ch, f))
            << "tap " << c.tap << " channel " << ch << " bin " << f;
  }
}

TEST(DeepFilterStep, TapsSumOverTheWindowOldestFirst) {
  const SpectrumWindow window = numbered_window();
  // Coefficient of channel c, bin f, tap i: (c + f + i, i - f).
  Tensor k(nuvela::onnx::DType::F32, Shape{kChannels, kLow, kOrder, 2});
  for (int64_t c = 0; c < kChannels; ++c)
    for (int64_t f = 0; f < kLow; ++f)
      for (int64_t i = 0; i < kOrder; ++i) {
        k.f32()[((c * kLow + f) * kOrder + i) * 2] = float(c + f + i);
        k.f32()[((c * kLow + f) * kOrder + i) * 2 + 1] = float(i - f);
      }
  Tensor out = gained_spectrum();
  ASSERT_TRUE(deep_filter(window, k, kLow, kOrder, kBins, out).ok());
  for (int64_t c = 0; c < kChannels; ++c)
    for (int64_t f = 0; f < kLow; ++f) {
      // For channel 0 and bin 0, entry i holds (100 i, -50 i) and the coefficient is (i, i), so
      // the product is (150 i^2, 50 i^2) and the sum (2100, 700). Pairing taps with entries in
      // reverse order would give (600, 200).
      Complex expected(0, 0);
      for (int64_t i = 0; i < kOrder; ++i) expected += bin(window[size_t(i)], c, f) * Complex(float(c + f + i), float(i - f));
      EXPECT_EQ(bin(out, c, f), expected) << c << " " << f;
    }
}

TEST(DeepFilterStep, TensorsOfAnotherTypeOrSizeAreErrors) {
  const SpectrumWindow window = numbered_window();
  Tensor out = gained_spectrum();
  // The shape is the valid one, so only the element type can be the reason for the refusal.
  Tensor ints(nuvela::onnx::DType::I64, Shape{kChannels, kLow, kOrder, 2});
  EXPECT_FALSE(deep_filter(window, ints, kLow, kOrder, kBins, out).ok());
  Tensor small(nuvela::onnx::DType::F32, Shape{kChannels, 1, 1, kBins - 1, 2});
  EXPECT_FALSE(deep_filter(window, coefs_with({1, 0}, 0), kLow, kOrder, kBins, small).ok());

  float data[6] = {};
  // Six floats make three complex numbers; a complex shape of six would need twelve floats.
  nuvela::onnx::ArrayView<float> floats{data, Shape{6}, Shape{1}};
  EXPECT_TRUE(complex_view(floats, Shape{3}).ok());
  EXPECT_TRUE(complex_view(floats, Shape{1, 3}).ok());
  EXPECT_FALSE(complex_view(floats, Shape{6}).ok());
}

TEST(SpectrumWindow, PushDropsTheOldest) {
  SpectrumWindow w;
  w.fill(3, Tensor::scalar_f32(0.0f));
  // Four pushes into three entries drop the zeros and then the 1, leaving 2, 3, 4 with the newest
  // last.
  for (float v : {1.0f, 2.0f, 3.0f, 4.0f}) w.push(Tensor::scalar_f32(v));
  EXPECT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].f32()[0], 2.0f);
  EXPECT_EQ(w[2].f32()[0], 4.0f);
  EXPECT_EQ(w.back().f32()[0], 4.0f);
}

}  // namespace
}  // namespace murcore
