// Reductions over axes (mean, sum, max) and Softmax.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/onnx/ops/op.h"

namespace nuvela::onnx {
namespace {

// Reduced axes as a bit mask: from the attribute (or, for ReduceSum from opset 13, the input);
// none means all, unless noop_with_empty_axes asks for nothing. Nothing for an invalid axis.
std::optional<uint32_t> reduce_mask(const Node& n, const SmallInts& from_input, size_t rank) {
  // The node's own attribute wins; the input list is used only when the attribute is absent.
  SmallInts raw = n.has("axes") ? n.small_ints("axes") : from_input;
  // For rank 3, (1u << 3) - 1 is 7, which marks axes 0, 1 and 2.
  if (raw.empty()) return n.get_int("noop_with_empty_axes", 0) != 0 ? 0u : (1u << rank) - 1;
  uint32_t mask = 0;
  for (int64_t a : raw) {
    auto ax = norm_axis(a, rank);
    if (!ax) return std::nullopt;
    // Setting a bit twice changes nothing, so a repeated axis such as 1, 1 still gives mask 2.
    mask |= 1u << *ax;
  }
  return mask;
}

// The output shape depends on the axis values, so an axes input has to be constant here.
// reduce_eval rebuilds the same mask from the tensor and relies on these checks.
Status reduce_infer(InferCtx& c) {
  if (auto s = need_inputs(c, 1); !s) return s;
  const DimVec& d = *c.in[0]->shape;
  SmallInts in_axes;
  if (c.input(1)) {
    auto v = c.in[1]->ints();
    if (!v) return op_error(c.node, "axes are not known");
    for (const Dim& a : *v) {
      if (!a.is_const()) return op_error(c.node, "axes are not known");
      in_axes.push_back(a.off);
    }
  }
  auto mask = reduce_mask(c.node, in_axes, d.size());
  if (!mask) return op_error(c.node, "invalid axes");
  bool keep = c.node.get_int("keepdims", 1) != 0;
  DimVec out;
  // For shape [2, 3, 4] and mask 2 the result is [2, 1, 4], or [2, 4] when keepdims is 0.
  for (size_t i = 0; i < d.size(); ++i) {
    bool r = (*mask >> i) & 1u;
    if (!r) out.push_back(d[i]);
    else if (keep) out.push_back(Dim::of(1));
  }
  c.out[0] = Fact(*c.in[0]->dtype, out);
  return ok_status();
}

Status reduce_eval(EvalCtx& c) {
  const Tensor& x = *c.in[0];
  Tensor& y = *c.out[0];
  SmallInts in_axes;
  if (const Tensor* a = c.input(1))
    for (size_t i = 0; i < a->size(); ++i) in_axes.push_back(a->i64()[i]);
  // Dereferenced without a test because reduce_infer has already refused invalid axes.
  uint32_t mask = *reduce_mask(c.node, in_axes, x.rank());
  enum { Sum, Mean, Max } kind = c.node.op == "ReduceMax" ? Max : c.node.op == "ReduceMean" ? Mean : Sum;
  // Output strides expanded over the input rank (0 on reduced axes).
  Shape keep_shape, ost;
  for (size_t i = 0; i < x.rank(); ++i) keep_shape.push_back((mask >> i) & 1u ? 1 : x.dim(i));
  // Strides come from the shape with reduced axes set to 1, so they fit the output whether or not
  // keepdims dropped those axes.
  Shape st = strides_of(keep_shape);
  // Reducing axis 1 of a [2, 3] input gives ost [1, 0], so the whole input row 1 lands on output
  // element 1.
  for (size_t i = 0; i < x.rank(); ++i) ost.push_back((mask >> i) & 1u ? 0 : st[i]);
  // Each start value is neutral for its operation, so the first element folded in replaces it
  // exactly.
  float init = kind == Max ? -std::numeric_limits<float>::infinity() : 0.f;
  std::fill_n(y.f32(), y.size(), init);
  std::array<int64_t, kMaxRank> idx{};
  for (size_t n = 0; n < x.size(); ++n) {
    int64_t o = 0;
    for (size_t i = 0; i < x.rank(); ++i) o += idx[i] * ost[i];
    float v = x.f32()[n];
    y.f32()[o] = kind == Max ? std::max(y.f32()[o], v) : y.f32()[o] + v;
    // Counts idx up like an odometer, last axis fastest, which keeps it in step with the flat
    // index n.
    for (size_t i = x.rank(); i-- > 0;) {
      if (++idx[i] < x.dim(i)) break;
      idx[i] = 0;
    }
  }
  if (kind == Mean && y.size()) {
    // Input elements per output element: 6 inputs over 2 outputs divide each sum by 3. The size
    // test keeps an empty output from dividing by zero.
    float count = float(x.size()) / float(y.size());
    for (size_t i = 0; i < y.size(); ++i) y.f32()[i] /= count;
  }
  return ok_status();
}

Status softmax_infer(InferCtx& c) {
  if (auto s = need_inputs(c, 1); !s) return s;
  // The default axis changes with the opset; softmax_eval repeats this expression and the two must
  // stay the same.
  if (!norm_axis(c.node.get_int("axis", c.opset >= 13 ? -1 : 1), c.in[0]->shape->size()))
    return op_error(c.node, "axis out of range");
  c.out[0] = Fact(DType::F32, *c.in[0]->shape);
  return ok_status();
}

Status softmax_eval(EvalCtx& c) {
  const Tensor& x = *c.in[0];
  Tensor& y = *c.out[0];
  size_t axis = *norm_axis(c.node.get_int("axis", c.opset >= 13 ? -1 : 1), x.rank());
  // Before opset 13 the input is seen as a matrix [prod(:axis), prod(axis:)]; from 13 on the
  // softmax runs along the one axis.
  int64_t outer = 1, n = 1, inner = 1;
  // For shape [2, 3, 4] and axis 1, opset 13 gives outer 2, n 3, inner 4; earlier opsets give
  // outer 2, n 12, inner 1.
  for (size_t i = 0; i < axis; ++i) outer *= x.dim(i);
  if (c.opset >= 13) {
    n = x.dim(axis);
    for (size_t i = axis + 1; i < x.rank(); ++i) inner *= x.dim(i);
  } else {
    for (size_t i = axis; i < x.rank(); ++i) n *= x.dim(i);
  }
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t in = 0; in < inner; ++in) {
      const float* px = x.f32() + o * n * inner + in;
      float* py = y.f32() + o * n * inner + in;
      float m = -std::numeric_limits<float>::infinity();
      // Subtracting the maximum keeps every exponent at or below 0, so exp cannot overflow for
      // finite inputs; the common factor cancels in the division by s.
      for (int64_t k = 0; k < n; ++k) m = std::max(m, px[k * inner]);
      float s = 0;
      for (int64_t k = 0; k < n; ++k) s += (py[k * inner] = std::exp(px[k * inner] - m));
      for (int64_t k = 0; k < n; ++k) py[k * inner] /= s;
    }
  return ok_status();
}

}  // namespace

void register_reduce_ops() {
  register_op("ReduceMean", {reduce_infer, reduce_eval});
  register_op("ReduceSum", {reduce_infer, reduce_eval});
  register_op("ReduceMax", {reduce_infer, reduce_eval});
  register_op("Softmax", {softmax_infer, softmax_eval});
}

}  // namespace nuvela::onnx
