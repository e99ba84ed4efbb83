#pragma once
// The operator table. Every operator has a fact function (types and shapes, symbolic) and a
// kernel. Kernels receive their outputs already sized by the plan, so they never allocate and
// never compute shapes; a kernel that keeps something between runs (the streaming form) gets an
// OpState from the run state.
#include <span>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/onnx/graph.h"

namespace nuvela::onnx {

struct OpState {
  virtual ~OpState() = default;
  virtual void reset() = 0;
};

struct InferCtx {
  const Node& node;
  std::vector<const Fact*> in;  // null for omitted inputs
  std::vector<Fact>& out;
  int opset;
  const Fact* input(size_t i) const { return i < in.size() ? in[i] : nullptr; }
};

struct EvalCtx {
  const Node& node;
  std::span<const Tensor* const> in;  // null for omitted inputs
  std::span<Tensor* const> out;
  OpState* state;
  int opset;
  // Working memory; the run state sizes it once for the largest node (OpDef::scratch), so it
  // only grows here when a kernel runs outside a plan (constant folding).
  std::vector<float>* scratch;
  float* scratch_floats(size_t n) const {
    if (scratch->size() < n) scratch->resize(n);
    return scratch->data();
  }
  const Tensor* input(size_t i) const { return i < in.size() ? in[i] : nullptr; }
};

using InferFn = Status (*)(InferCtx&);
using EvalFn = Status (*)(EvalCtx&);
using StateFn = std::unique_ptr<OpState> (*)(const Node&, const std::vector<const Fact*>&);
// Floats of working memory a node needs for the given input and output shapes.
using ScratchFn = size_t (*)(const Node&, std::span<const Shape> in, std::span<const Shape> out);
// What a kernel can work out once, when a plan is made, from the node and the facts of its
// inputs (constant weights packed for the kernel, attributes parsed, window geometry); the
// plan keeps it in Node::prepared. Null when there is nothing to prepare. Kernels run
// without it too (constant folding), so it only ever makes them faster.
using PrepareFn = std::shared_ptr<const void> (*)(const Node&, std::span<const Fact* const> in);

struct OpDef {
  InferFn infer;
  EvalFn eval;
  StateFn make_state = nullptr;  // set for operators that carry state between runs
  ScratchFn scratch = nullptr;
  PrepareFn prepare = nullptr;
};

// nullptr for an operator outside the set.
const OpDef* find_op(const std::string& op);
void register_op(const std::string& name, OpDef def);

// Registration from each operator family's file.
void register_elementwise_ops();
void register_shape_ops();
void register_conv_ops();
void register_matmul_ops();
void register_gru_op();
void register_reduce_ops();
void register_stream_ops();

// Helpers shared by fact functions.
Error op_error(const Node& n, const std::string& what);
Status need_inputs(const InferCtx& c, size_t n);
// Numpy broadcasting of two symbolic shapes.
Result<DimVec> broadcast_dims(const DimVec& a, const DimVec& b);
Shape concrete(const DimVec& dims);
DimVec dims_of(const Shape& s);
// Applies a float function to every element (unary operators).
template <typename F>
inline void map_f32(const Tensor& in, Tensor& out, F f) {
  const float* x = in.f32();
  float* y = out.f32();
  for (size_t i = 0, n = in.size(); i < n; ++i) y[i] = f(x[i]);
}
float apply_activation(int kind, float x, float alpha);
// Activation kinds fused into Conv/MatMul/Gemm by optimisation.
enum ActKind : int { kActNone = 0, kActRelu, kActSigmoid, kActTanh, kActLeakyRelu };
void apply_activation_inplace(int kind, float alpha, float* data, size_t n);

}  // namespace nuvela::onnx
