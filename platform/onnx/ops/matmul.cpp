// Matrix products: MatMul (numpy rules), Gemm, and the packed linear layer that optimisation
// makes of MatMul/Gemm with constant weights, a bias and an activation.
#include <Eigen/Core>
#include <fmt/format.h>

#include "platform/onnx/ops/kernels.h"
#include "platform/onnx/ops/op.h"

namespace nuvela::onnx {
namespace {

using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MapC = Eigen::Map<const RowMat>;
using Map = Eigen::Map<RowMat>;

Status matmul_infer(InferCtx& c) {
  if (auto s = need_inputs(c, 2); !s) return s;
  // Copies, because vectors are widened to matrices below and the input facts must stay as they
  // are.
  DimVec a = *c.in[0]->shape, b = *c.in[1]->shape;
  if (*c.in[0]->dtype != DType::F32 || *c.in[1]->dtype != DType::F32) return op_error(c.node, "expects f32");
  if (a.empty() || b.empty()) return op_error(c.node, "scalar operands");
  bool a1 = a.size() == 1, b1 = b.size() == 1;
  if (a1) a.insert(a.begin(), Dim::of(1));
  if (b1) b.push_back(Dim::of(1));
  // References into a and b, so they must be taken after the insertions above, which may move the
  // elements.
  const Dim& ka = a[a.size() - 1];
  const Dim& kb = b[b.size() - 2];
  // A mismatch is reported only when both sizes are constants; a symbolic size passes here
  // unchecked.
  if (ka.is_const() && kb.is_const() && ka.off != kb.off)
    return op_error(c.node, fmt::format("inner dimensions {} and {} differ", ka.off, kb.off));
  auto batch = broadcast_dims(DimVec(a.begin(), a.end() - 2), DimVec(b.begin(), b.end() - 2));
  if (!batch) return op_error(c.node, batch.error().message());
  DimVec out = *batch;
  // The 1 added to a vector operand is left out of the result again: [5] by [5, 3] gives [3], and
  // two vectors give a scalar.
  if (!a1) out.push_back(a[a.size() - 2]);
  if (!b1) out.push_back(b.back());
  c.out[0] = Fact(DType::F32, out);
  return ok_status();
}

Status matmul_eval(EvalCtx& c) {
  const Tensor& A = *c.in[0];
  const Tensor& B = *c.in[1];
  Tensor& Y = *c.out[0];
  int64_t K = A.dim(A.rank() - 1);
  int64_t N = B.rank() == 1 ? 1 : B.dim(B.rank() - 1);
  // With a single matrix on the right, all leading axes of A fold into rows of one product: A [2,
  // 3, 4] by B [4, 5] becomes 6 by 4 times 4 by 5. noalias makes Eigen write straight into Y,
  // which therefore must not share memory with A or B.
  if (B.rank() <= 2) {
    int64_t rows = int64_t(A.size()) / std::max<int64_t>(K, 1);
    Map(Y.f32(), rows, N).noalias() = MapC(A.f32(), rows, K) * MapC(B.f32(), K, N);
    return ok_status();
  }
  int64_t M = A.rank() == 1 ? 1 : A.dim(A.rank() - 2);
  // Batched with broadcasting: walk the output batch, map each to its operands' batch.
  size_t rb = Y.rank() - (A.rank() == 1 ? 0 : 1) - 1;
  Shape batch;
  for (size_t i = 0; i < rb; ++i) batch.push_back(Y.dim(i));
  // Gives, per output batch axis, how many floats to advance in t. Axes align from the right; a
  // size of 1 or an absent axis gets stride 0, so the same matrix is reused. For A [2, 1, M, K]
  // and B [3, K, N] the batch is [2, 3], with strides [M * K, 0] for A and [0, K * N] for B.
  auto batch_strides = [&](const Tensor& t, int64_t mat) {
    Shape s;
    size_t tb = t.rank() >= 2 ? t.rank() - 2 : 0;
    Shape st;
    int64_t acc = mat;
    std::array<int64_t, kMaxRank> tmp{};
    for (size_t i = tb; i-- > 0;) {
      tmp[i] = t.dim(i) == 1 ? 0 : acc;
      acc *= t.dim(i);
    }
    for (size_t i = 0; i < rb; ++i) {
      size_t off = rb - tb;
      s.push_back(i < off ? 0 : tmp[i - off]);
    }
    return s;
  };
  Shape sa = batch_strides(A, M * K), sb = batch_strides(B, K * N);
  std::array<int64_t, kMaxRank> idx{};
  int64_t nb = batch.elements();
  for (int64_t bi = 0; bi < nb; ++bi) {
    int64_t oa = 0, ob = 0;
    for (size_t i = 0; i < rb; ++i) {
      oa += idx[i] * sa[i];
      ob += idx[i] * sb[i];
    }
    Map(Y.f32() + bi * M * N, M, N).noalias() = MapC(A.f32() + oa, M, K) * MapC(B.f32() + ob, K, N);
    // Counts idx up like an odometer, last axis fastest, which matches the order in which the
    // matrices of Y are laid out.
    for (size_t i = rb; i-- > 0;) {
      if (++idx[i] < batch[i]) break;
      idx[i] = 0;
    }
  }
  return ok_status();
}

Status gemm_infer(InferCtx& c) {
  if (auto s = need_inputs(c, 2); !s) return s;
  const DimVec& a = *c.in[0]->shape;
  const DimVec& b = *c.in[1]->shape;
  if (a.size() != 2 || b.size() != 2) return op_error(c.node, "operands must be matrices");
  bool ta = c.node.get_int("transA", 0) != 0, tb = c.node.get_int("transB", 0) != 0;
  const Dim& ka = ta ? a[0] : a[1];
  const Dim& kb = tb ? b[1] : b[0];
  if (ka.is_const() && kb.is_const() && ka.off != kb.off) return op_error(c.node, "inner dimensions differ");
  DimVec out{ta ? a[1] : a[0], tb ? b[0] : b[1]};
  // C may stretch to the result but not enlarge it: for a [1, 3] result, a C of [2, 3] broadcasts
  // to [2, 3] and is refused. Where a result size is symbolic, the comparison is waived.
  if (const Fact* cf = c.input(2); cf && cf->shape) {
    auto bc = broadcast_dims(out, *cf->shape);
    if (!bc || bc->size() != 2 || !((*bc)[0] == out[0] || !out[0].is_const()) || !((*bc)[1] == out[1] || !out[1].is_const()))
      return op_error(c.node, "C does not broadcast to the result");
  }
  c.out[0] = Fact(DType::F32, out);
  return ok_status();
}

Status gemm_eval(EvalCtx& c) {
  const Tensor& A = *c.in[0];
  const Tensor& B = *c.in[1];
  Tensor& Y = *c.out[0];
  bool ta = c.node.get_int("transA", 0) != 0, tb = c.node.get_int("transB", 0) != 0;
  float alpha = c.node.get_float("alpha", 1.f), beta = c.node.get_float("beta", 1.f);
  int64_t M = Y.dim(0), N = Y.dim(1);
  Map y(Y.f32(), M, N);
  MapC a(A.f32(), A.dim(0), A.dim(1)), b(B.f32(), B.dim(0), B.dim(1));
  if (ta && tb) y.noalias() = a.transpose() * b.transpose();
  else if (ta) y.noalias() = a.transpose() * b;
  else if (tb) y.noalias() = a * b.transpose();
  else y.noalias() = a * b;
  // Has to come before C is added, since alpha scales only the product and beta only C.
  if (alpha != 1.f) y *= alpha;
  if (const Tensor* C = c.input(2)) {
    // C broadcasts to [M, N]: scalar, [N], [1, N], [M, 1] or [M, N].
    int64_t cr = C->rank() == 2 ? C->dim(0) : 1, cc = C->rank() == 0 ? 1 : C->dim(C->rank() - 1);
    // cr and cc are the rows and columns of C, and an extent of 1 pins its index to 0. For [M, 1]
    // the position is i, for [1, N] or [N] it is j, and for a scalar it is 0.
    for (int64_t i = 0; i < M; ++i)
      for (int64_t j = 0; j < N; ++j) y(i, j) += beta * C->f32()[(cr == 1 ? 0 : i) * cc + (cc == 1 ? 0 : j)];
  }
  return ok_status();
}

// NvLinear: y = act(x · Wᵀ + b) over the last axis, W packed as [N, K] row-major (one output per
// contiguous row), made by optimisation from MatMul/Gemm with constant weights.
Status linear_infer(InferCtx& c) {
  if (auto s = need_inputs(c, 2); !s) return s;
  DimVec out = *c.in[0]->shape;
  // Only the last axis changes, to the row count of W: x [2, 7, 64] with W [32, 64] gives [2, 7,
  // 32].
  out.back() = (*c.in[1]->shape)[0];
  c.out[0] = Fact(DType::F32, out);
  return ok_status();
}

// Weights and bias packed for the matrix kernels, with the fused activation.
struct PreparedLinear {
  // Holds the bias too, so a product with it needs neither the weight nor the bias input.
  kernels::PackedMatrix w;
  int act = kActNone;
  float alpha = 0.01f;
};

// Returns null unless the weights, and the bias if there is one, are constants of the expected
// type and size; linear_eval then takes its Eigen path.
std::shared_ptr<const void> linear_prepare(const Node& n, std::span<const Fact* const> in) {
  const Tensor* w = in.size() > 1 && in[1] ? in[1]->konst.get() : nullptr;
  const Fact* bias = in.size() > 2 ? in[2] : nullptr;
  if (!w || w->dtype() != DType::F32 || w->rank() != 2 || (bias && !bias->konst)) return nullptr;
  const Tensor* b = bias ? bias->konst.get() : nullptr;
  // pack reads one bias value per row of W, so a bias of any other length, even a single value to
  // broadcast, is not prepared.
  if (b && (b->dtype() != DType::F32 || int64_t(b->size()) != w->dim(0))) return nullptr;
  auto prep = std::make_shared<PreparedLinear>();
  prep->w = kernels::pack(w->f32(), w->dim(0), w->dim(1), w->dim(1), 1, b ? b->f32() : nullptr);
  prep->act = int(n.get_int("nv_activation", kActNone));
  prep->alpha = n.get_float("nv_alpha", 0.01f);
  // The shared pointer remembers how to destroy a PreparedLinear even when held as const void.
  // linear_eval casts it back, so the two must agree on this type.
  return prep;
}

Status linear_eval(EvalCtx& c) {
  const Tensor& X = *c.in[0];
  const Tensor& W = *c.in[1];
  Tensor& Y = *c.out[0];
  int64_t N = W.dim(0), K = W.dim(1), rows = int64_t(X.size()) / std::max<int64_t>(K, 1);
  // x_k = 1 and x_o = K make each row of X a column of the kernel's input, and y_r = 1 and y_o = N
  // make each result column a row of Y.
  if (const auto* prep = static_cast<const PreparedLinear*>(c.node.prepared.get())) {
    // Row r of X gives row r of Y: Y^T = W X^T.
    kernels::matmul(prep->w, X.f32(), 1, K, rows, Y.f32(), 1, N);
    // The kernel started its sums from the bias, so only the activation remains, and it can run
    // over the whole of Y at once.
    apply_activation_inplace(prep->act, prep->alpha, Y.f32(), Y.size());
    return ok_status();
  }
  Map y(Y.f32(), rows, N);
  // A single row is computed as W times a vector, which gives the same N sums without the
  // transpose.
  if (rows == 1) {
    using Vec = Eigen::Map<Eigen::VectorXf>;
    using VecC = Eigen::Map<const Eigen::VectorXf>;
    Vec(Y.f32(), N).noalias() = MapC(W.f32(), N, K) * VecC(X.f32(), K);
  } else {
    y.noalias() = MapC(X.f32(), rows, K) * MapC(W.f32(), N, K).transpose();
  }
  int act = int(c.node.get_int("nv_activation", kActNone));
  float alpha = c.node.get_float("nv_alpha", 0.01f);
  const float* b = c.input(2) ? c.input(2)->f32() : nullptr;
  // The bias must be added before the activation, as the activation applies to the complete sum.
  for (int64_t r = 0; r < rows; ++r) {
    float* row = Y.f32() + r * N;
    if (b)
      for (int64_t j = 0; j < N; ++j) row[j] += b[j];
    apply_activation_inplace(act, alpha, row, size_t(N));
  }
  return ok_status();
}

}  // namespace

void register_matmul_ops() {
  register_op("MatMul", {matmul_infer, matmul_eval});
  register_op("Gemm", {gemm_infer, gemm_eval});
  // The two nulls are the state and scratch functions, which this operator lacks; they keep
  // linear_prepare in the fifth place, prepare.
  register_op("NvLinear", {linear_infer, linear_eval, nullptr, nullptr, linear_prepare});
}

}  // namespace nuvela::onnx
