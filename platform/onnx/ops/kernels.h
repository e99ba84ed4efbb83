#pragma once
// Matrix kernels for products with constant weights. The weights are packed once, when a plan
// is made, into the order the kernels read them: rows in panels of eight, each panel stored
// column after column, so that a product streams through every weight once, front to back.
// The AVX2 and FMA code is chosen at run time on processors that have both; every other
// processor runs the portable code, which the compiler vectorises for the baseline.
#include <cstdint>

#include "platform/onnx/tensor.h"

namespace nuvela::onnx::kernels {

inline constexpr int64_t kPanelRows = 8;

struct PackedMatrix {
  int64_t rows = 0, cols = 0;
  Tensor data;  // [panels][cols][kPanelRows]; rows past `rows` are zero
  Tensor bias;  // [panels * kPanelRows]; zero where no bias was given
  int64_t panels() const { return (rows + kPanelRows - 1) / kPanelRows; }
};

// Packs W, whose element (r, k) is w[r * row_stride + k * col_stride], with an optional bias
// of `rows` values.
PackedMatrix pack(const float* w, int64_t rows, int64_t cols, int64_t row_stride, int64_t col_stride,
                  const float* bias = nullptr);

// Y(r, o) = bias[r] + sum over k of W(r, k) X(k, o), for r < rows and o < n, with
// X(k, o) = x[k * x_k + o * x_o] and Y(r, o) = y[r * y_r + o * y_o]. Every sum runs over k in
// order, one product at a time, so each output is the same whatever n and the strides are.
void matmul(const PackedMatrix& w, const float* x, int64_t x_k, int64_t x_o, int64_t n, float* y, int64_t y_r,
            int64_t y_o);
// y = W x + bias, x of `cols` values, y of `rows` values.
inline void matvec(const PackedMatrix& w, const float* x, float* y) { matmul(w, x, 1, 0, 1, y, 1, 0); }

// The logistic function and the hyperbolic tangent over n values, in place; within a few
// units in the last place of the exact values (the vector code uses its own exponential).
void sigmoid_inplace(float* x, size_t n);
void tanh_inplace(float* x, size_t n);

// The instruction set the kernels use.
enum class Isa { Portable, Avx2Fma };
Isa active_isa();
// For tests: run the portable code even where AVX2 is available (false restores the choice
// made from the processor). Not for use while another thread runs kernels.
void force_portable(bool on);

}  // namespace nuvela::onnx::kernels
