#pragma once
// Convolution kernels shared by the operator table and the streaming form.
#include <cstdint>
#include <vector>

#include "platform/onnx/graph.h"
#include "platform/onnx/ops/kernels.h"
#include "platform/onnx/ops/op.h"

namespace nuvela::onnx {

// Window geometry with the spatial axes right-aligned into three slots.
struct Geometry {
  int nsp = 0;
  int64_t k[3] = {1, 1, 1}, s[3] = {1, 1, 1}, d[3] = {1, 1, 1}, pb[3] = {0, 0, 0}, pe[3] = {0, 0, 0},
          op[3] = {0, 0, 0};
};

Result<Geometry> node_geometry(const Node& n, const Shape& x, const Shape& w);
// `packed`: the weights and bias packed per group for the matrix kernels, or null.
Status conv_forward(const EvalCtx& c, const Geometry& g, const Tensor& x, const float* w, const float* bias, Tensor& y,
                    int act, float alpha, const std::vector<kernels::PackedMatrix>* packed);
Status conv_transpose_forward(const EvalCtx& c, const Geometry& g, const Tensor& x, const float* w, const float* bias,
                              Tensor& y);

}  // namespace nuvela::onnx
