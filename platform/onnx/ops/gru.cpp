// The GRU operator, forward direction, gate order z, r, h, both reset variants. In the
// streaming form (attribute nv_carry_state) the hidden state is kept between runs.
#include <cmath>
#include <cstring>

#include <Eigen/Core>
#include <fmt/format.h>

#include "platform/onnx/ops/conv.h"
#include "platform/onnx/ops/kernels.h"
#include "platform/onnx/ops/op.h"

namespace nuvela::onnx {
namespace {

using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MapC = Eigen::Map<const RowMat>;
using Map = Eigen::Map<RowMat>;
using Vec = Eigen::Map<Eigen::VectorXf>;
using VecC = Eigen::Map<const Eigen::VectorXf>;

struct GruState : OpState {
  Tensor h;
  bool started = false;
  void reset() override { started = false; }
};

inline float sigmoid(float x) { return 1.f / (1.f + std::exp(-x)); }

Status gru_infer(InferCtx& c) {
  if (auto s = need_inputs(c, 3); !s) return s;
  std::string dir = c.node.get_string("direction", "forward");
  if (dir != "forward") return op_error(c.node, fmt::format("direction \"{}\" is not supported", dir));
  if (c.node.has("clip")) return op_error(c.node, "clip is not supported");
  if (auto it = c.node.attrs.find("activations"); it != c.node.attrs.end()) {
    const auto& a = it->second.strings;
    bool defaults = a.size() == 2 && (a[0] == "Sigmoid" || a[0] == "sigmoid") && (a[1] == "Tanh" || a[1] == "tanh");
    if (!defaults) return op_error(c.node, "activations other than sigmoid and tanh are not supported");
  }
  const DimVec& x = *c.in[0]->shape;
  const DimVec& w = *c.in[1]->shape;
  if (x.size() != 3 || w.size() != 3 || !w[1].is_const()) return op_error(c.node, "unexpected input ranks");
  int64_t H = c.node.get_int("hidden_size", w[1].off / 3);
  if (w[1].off != 3 * H) return op_error(c.node, "weights do not match hidden_size");
  bool batch_first = c.node.get_int("layout", 0) != 0;
  Dim S = batch_first ? x[1] : x[0], B = batch_first ? x[0] : x[1];
  // Every operand's size is checked: the kernel trusts them.
  auto fits = [](const Fact* f, std::initializer_list<Dim> want) {
    if (!f || !f->shape || f->shape->size() != want.size()) return false;
    size_t i = 0;
    for (const Dim& d : want) {
      const Dim& have = (*f->shape)[i++];
      if (d.is_const() && have.is_const() && d.off != have.off) return false;
    }
    return true;
  };
  const DimVec& r = *c.in[2]->shape;
  if (!w[0].is(1) || !fits(c.in[1], {Dim::of(1), Dim::of(3 * H), x[2]}) || !fits(c.in[2], {Dim::of(1), Dim::of(3 * H), Dim::of(H)}) ||
      r.size() != 3)
    return op_error(c.node, "weights do not match the input and hidden sizes");
  if (c.input(3) && !fits(c.input(3), {Dim::of(1), Dim::of(6 * H)})) return op_error(c.node, "bias does not match the hidden size");
  if (c.input(5) && !fits(c.input(5), batch_first ? std::initializer_list<Dim>{B, Dim::of(1), Dim::of(H)}
                                                  : std::initializer_list<Dim>{Dim::of(1), B, Dim::of(H)}))
    return op_error(c.node, "initial state does not match the hidden size");
  if (!c.out.empty())
    c.out[0] = batch_first ? Fact(DType::F32, {B, S, Dim::of(1), Dim::of(H)}) : Fact(DType::F32, {S, Dim::of(1), B, Dim::of(H)});
  if (c.out.size() > 1)
    c.out[1] = batch_first ? Fact(DType::F32, {B, Dim::of(1), Dim::of(H)}) : Fact(DType::F32, {Dim::of(1), B, Dim::of(H)});
  return ok_status();
}

std::unique_ptr<OpState> gru_state(const Node& n, const std::vector<const Fact*>& in) {
  if (n.get_int("nv_carry_state", 0) == 0) return nullptr;
  auto st = std::make_unique<GruState>();
  const DimVec& x = *in[0]->shape;
  int64_t B = (n.get_int("layout", 0) != 0 ? x[0] : x[1]).off, H = (*in[1]->shape)[1].off / 3;
  st->h.resize(DType::F32, Shape{B, H});
  return st;
}

// Constant weights packed for the matrix kernels: the input weights of all three gates as one
// matrix (with the input bias, and the recurrent bias of the update and reset gates), the
// recurrent weights of the update and reset gates as another (no bias), and those of the
// candidate with its recurrent bias. With linear_before_reset the two recurrent products run
// on the same state; without it the candidate's runs on the reset state.
struct PreparedGru {
  kernels::PackedMatrix input;          // [3H, I]
  kernels::PackedMatrix recurrent_zr;   // [2H, H]
  kernels::PackedMatrix recurrent_h;    // [H, H]
};

std::shared_ptr<const void> gru_prepare(const Node& n, std::span<const Fact* const> in) {
  auto konst = [&](size_t i) { return i < in.size() && in[i] ? in[i]->konst.get() : nullptr; };
  const Tensor *W = konst(1), *R = konst(2), *B = konst(3);
  if (!W || !R || W->dtype() != DType::F32 || R->dtype() != DType::F32 || W->rank() != 3 || R->rank() != 3) return nullptr;
  if (in.size() > 3 && in[3] && !B) return nullptr;  // a bias computed at run time
  const int64_t H = W->dim(1) / 3, I = W->dim(2);
  if (H < 1 || R->dim(1) != 3 * H || R->dim(2) != H) return nullptr;
  if (B && (B->dtype() != DType::F32 || int64_t(B->size()) != 6 * H)) return nullptr;
  std::vector<float> input_bias(size_t(3 * H), 0.f), candidate_bias(size_t(H), 0.f);
  if (B) {
    const float* wb = B->f32();
    const float* rb = B->f32() + 3 * H;
    for (int64_t j = 0; j < 3 * H; ++j) input_bias[size_t(j)] = wb[j] + (j < 2 * H ? rb[j] : 0.f);
    for (int64_t j = 0; j < H; ++j) candidate_bias[size_t(j)] = rb[2 * H + j];
  }
  auto prep = std::make_shared<PreparedGru>();
  prep->input = kernels::pack(W->f32(), 3 * H, I, I, 1, input_bias.data());
  prep->recurrent_zr = kernels::pack(R->f32(), 2 * H, H, H, 1);
  prep->recurrent_h = kernels::pack(R->f32() + 2 * H * H, H, H, H, 1, candidate_bias.data());
  return prep;
}

// The GRU on packed weights: the input projections of every step in one product, then per
// step the recurrent products and the gates.
void gru_packed(const PreparedGru& p, bool lbr, bool batch_first, int64_t S, int64_t B, int64_t I, int64_t H,
                const float* X, float* h, float* rec, float* rh, float* xw, Tensor* Y) {
  // xw row `row` = W x_row + input bias, rows ordered as X's rows.
  kernels::matmul(p.input, X, 1, I, S * B, xw, 1, 3 * H);
  for (int64_t t = 0; t < S; ++t)
    for (int64_t b = 0; b < B; ++b) {
      const int64_t row = batch_first ? b * S + t : t * B + b;
      const float* xr = xw + row * 3 * H;
      float* hb = h + b * H;
      kernels::matvec(p.recurrent_zr, hb, rec);
      float* z = rec;
      float* r = rec + H;
      float* hh = rec + 2 * H;
      for (int64_t j = 0; j < 2 * H; ++j) rec[j] += xr[j];
      kernels::sigmoid_inplace(rec, size_t(2 * H));
      if (lbr) {
        kernels::matvec(p.recurrent_h, hb, rh);
        for (int64_t j = 0; j < H; ++j) hh[j] = xr[2 * H + j] + r[j] * rh[j];
      } else {
        for (int64_t j = 0; j < H; ++j) hh[j] = r[j] * hb[j];
        kernels::matvec(p.recurrent_h, hh, rh);
        for (int64_t j = 0; j < H; ++j) hh[j] = xr[2 * H + j] + rh[j];
      }
      kernels::tanh_inplace(hh, size_t(H));
      for (int64_t j = 0; j < H; ++j) hb[j] = (1.f - z[j]) * hh[j] + z[j] * hb[j];
      if (Y) std::memcpy(Y->f32() + row * H, hb, size_t(H) * 4);
    }
}

// The GRU on the weights as the file gives them (no plan made them ready).
void gru_reference(const Tensor& X, const Tensor& W, const Tensor& R, const Tensor* Bias, bool lbr, bool batch_first,
                   int64_t S, int64_t B, int64_t I, int64_t H, float* h, float* gates, float* rh, float* xw, Tensor* Y) {
  // Input projections of every step at once: rows ordered as X's rows.
  Map(xw, S * B, 3 * H).noalias() = MapC(X.f32(), S * B, I) * MapC(W.f32(), 3 * H, I).transpose();
  const float* wb = Bias ? Bias->f32() : nullptr;
  const float* rb = Bias ? Bias->f32() + 3 * H : nullptr;
  MapC Rm(R.f32(), 3 * H, H);
  for (int64_t t = 0; t < S; ++t)
    for (int64_t b = 0; b < B; ++b) {
      int64_t row = batch_first ? b * S + t : t * B + b;
      const float* xr = xw + row * 3 * H;
      float* hb = h + b * H;
      if (lbr) {
        Vec(gates, 3 * H).noalias() = Rm * VecC(hb, H);
      } else {
        Vec(gates, 2 * H).noalias() = Rm.topRows(2 * H) * VecC(hb, H);
      }
      for (int64_t j = 0; j < 2 * H; ++j) gates[j] += xr[j] + (wb ? wb[j] + rb[j] : 0.f);
      float* z = gates;
      float* r = gates + H;
      for (int64_t j = 0; j < 2 * H; ++j) gates[j] = sigmoid(gates[j]);
      if (lbr) {
        for (int64_t j = 0; j < H; ++j) {
          float hh = std::tanh(xr[2 * H + j] + (wb ? wb[2 * H + j] : 0.f) + r[j] * (gates[2 * H + j] + (rb ? rb[2 * H + j] : 0.f)));
          hb[j] = (1.f - z[j]) * hh + z[j] * hb[j];
        }
      } else {
        for (int64_t j = 0; j < H; ++j) rh[j] = r[j] * hb[j];
        Vec(gates + 2 * H, H).noalias() = Rm.bottomRows(H) * VecC(rh, H);
        for (int64_t j = 0; j < H; ++j) {
          float hh = std::tanh(xr[2 * H + j] + gates[2 * H + j] + (wb ? wb[2 * H + j] + rb[2 * H + j] : 0.f));
          hb[j] = (1.f - z[j]) * hh + z[j] * hb[j];
        }
      }
      if (Y) std::memcpy(Y->f32() + row * H, hb, size_t(H) * 4);
    }
}

Status gru_eval(EvalCtx& c) {
  const Tensor& X = *c.in[0];
  const Tensor& W = *c.in[1];
  const Tensor& R = *c.in[2];
  const Tensor* Bias = c.input(3);
  const Tensor* lens = c.input(4);
  const Tensor* h0 = c.input(5);
  bool batch_first = c.node.get_int("layout", 0) != 0;
  bool lbr = c.node.get_int("linear_before_reset", 0) != 0;
  int64_t S = batch_first ? X.dim(1) : X.dim(0), B = batch_first ? X.dim(0) : X.dim(1), I = X.dim(2);
  int64_t H = W.dim(1) / 3;
  if (lens)
    for (size_t i = 0; i < lens->size(); ++i)
      if (lens->i64()[i] != S) return op_error(c.node, "sequence lengths shorter than the input are not supported");
  auto* st = static_cast<GruState*>(c.state);
  // Hidden state: carried, or the initial one, or zeros.
  float* h = c.scratch_floats(size_t(B * H * 5 + S * B * 3 * H));
  float* gates = h + B * H;      // 3H recurrent projections for one batch row
  float* rh = gates + 3 * H;     // r ⊙ h for the classic variant
  float* xw = h + B * H * 5;     // input projections for all steps [S*B, 3H]
  if (st && st->started) std::memcpy(h, st->h.f32(), size_t(B * H) * 4);
  else if (h0) std::memcpy(h, h0->f32(), size_t(B * H) * 4);
  else std::fill_n(h, B * H, 0.f);

  Tensor* Y = c.out.size() > 0 ? c.out[0] : nullptr;
  if (const auto* prep = static_cast<const PreparedGru*>(c.node.prepared.get())) {
    gru_packed(*prep, lbr, batch_first, S, B, I, H, X.f32(), h, gates, rh, xw, Y);
  } else {
    gru_reference(X, W, R, Bias, lbr, batch_first, S, B, I, H, h, gates, rh, xw, Y);
  }
  if (c.out.size() > 1 && c.out[1]) std::memcpy(c.out[1]->f32(), h, size_t(B * H) * 4);
  if (st) {
    std::memcpy(st->h.f32(), h, size_t(B * H) * 4);
    st->started = true;
  }
  return ok_status();
}

// Hidden state, gate buffers and the input projections of every step.
size_t gru_scratch(const Node& n, std::span<const Shape> in, std::span<const Shape>) {
  bool batch_first = n.get_int("layout", 0) != 0;
  int64_t S = batch_first ? in[0][1] : in[0][0], B = batch_first ? in[0][0] : in[0][1], H = in[1][1] / 3;
  return size_t(B * H * 5 + S * B * 3 * H);
}

}  // namespace

void register_gru_op() { register_op("GRU", {gru_infer, gru_eval, gru_state, gru_scratch, gru_prepare}); }

}  // namespace nuvela::onnx
