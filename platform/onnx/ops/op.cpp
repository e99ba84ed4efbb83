/*
 * Keeps the table from operator names to their functions, and holds helpers that the operators
 * share: error text, input checks, symbolic broadcasting and activations. The first find_op fills
 * the table through the register functions of the operator families, and later lookups only read
 * it.
 */
#include "platform/onnx/ops/op.h"

#include "platform/onnx/ops/kernels.h"

#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace nuvela::onnx {

namespace {
// A local static exists from the first call on, so registration does not depend on the order in
// which globals are initialised.
std::map<std::string, OpDef>& table() {
  static std::map<std::string, OpDef> t;
  return t;
}
void register_all() {
  register_elementwise_ops();
  register_shape_ops();
  register_conv_ops();
  register_matmul_ops();
  register_gru_op();
  register_reduce_ops();
  register_stream_ops();
}
}  // namespace

// Registering a name again replaces its entry.
void register_op(const std::string& name, OpDef def) { table()[name] = def; }

const OpDef* find_op(const std::string& op) {
  // Concurrent first lookups wait until the table is full. A register function must not call
  // find_op, as it would re-enter the same call_once.
  static std::once_flag once;
  std::call_once(once, register_all);
  auto it = table().find(op);
  return it == table().end() ? nullptr : &it->second;
}

Error op_error(const Node& n, const std::string& what) {
  return Error(fmt::format("{} node \"{}\": {}", n.op, n.name, what));
}

Status need_inputs(const InferCtx& c, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!c.input(i) || !c.input(i)->dtype || !c.input(i)->shape)
      return op_error(c.node, fmt::format("input {} is not known", i));
  return ok_status();
}

Result<DimVec> broadcast_dims(const DimVec& a, const DimVec& b) {
  size_t r = std::max(a.size(), b.size());
  DimVec out(r);
  for (size_t i = 0; i < r; ++i) {
    // Shapes align at the right and the shorter one is padded with 1: [5, 1, 3] and [4, 3] give
    // [5, 4, 3]. The sum is compared before subtracting because the sizes are unsigned.
    Dim da = i + a.size() >= r ? a[i + a.size() - r] : Dim::of(1);
    Dim db = i + b.size() >= r ? b[i + b.size() - r] : Dim::of(1);
    if (da.is(1)) out[i] = db;
    else if (db.is(1)) out[i] = da;
    else if (da == db) out[i] = da;
    else if (da.is_const() && db.is_const())
      return Error(fmt::format("shapes [{}] and [{}] do not broadcast", dims_to_string(a), dims_to_string(b)));
    else out[i] = da.known ? da : db;  // a symbol meets a number or an unknown: trust the symbol
  }
  return out;
}

Shape concrete(const DimVec& dims) {
  Shape s;
  // Reads off without checking, so the result is meaningful only when every dimension is constant.
  for (const Dim& d : dims) s.push_back(d.off);
  return s;
}

DimVec dims_of(const Shape& s) {
  DimVec d;
  for (int64_t v : s.dims()) d.push_back(Dim::of(v));
  return d;
}

float apply_activation(int kind, float x, float alpha) {
  switch (kind) {
    case kActRelu: return x > 0 ? x : 0.f;
    case kActSigmoid: return 1.f / (1.f + std::exp(-x));
    case kActTanh: return std::tanh(x);
    case kActLeakyRelu: return x >= 0 ? x : alpha * x;
    default: return x;
  }
}

void apply_activation_inplace(int kind, float alpha, float* data, size_t n) {
  // One loop per kind so each can be vectorised.
  switch (kind) {
    case kActRelu:
      // A NaN fails the comparison and becomes 0 here, while the leaky form below multiplies it by
      // alpha and keeps it.
      for (size_t i = 0; i < n; ++i) data[i] = data[i] > 0 ? data[i] : 0.f;
      break;
    case kActLeakyRelu:
      for (size_t i = 0; i < n; ++i) data[i] = data[i] >= 0 ? data[i] : alpha * data[i];
      break;
    case kActSigmoid:
      kernels::sigmoid_inplace(data, n);
      break;
    case kActTanh:
      kernels::tanh_inplace(data, n);
      break;
    default:
      break;
  }
}

}  // namespace nuvela::onnx
