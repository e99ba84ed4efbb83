// The GRU operator, forward direction, gate order z, r, h, both reset variants. In the
// streaming form (attribute nv_carry_state) the hidden state is kept between runs.
#include <cmath>
#include <cstring>

#include <Eigen/Core>
#include <fmt/format.h>

#include "platform/onnx/ops/conv.h"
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

  // Input projections of every step at once: rows ordered as X's rows.
  Map(xw, S * B, 3 * H).noalias() = MapC(X.f32(), S * B, I) * MapC(W.f32(), 3 * H, I).transpose();
  const float* wb = Bias ? Bias->f32() : nullptr;
  const float* rb = Bias ? Bias->f32() + 3 * H : nullptr;
  Tensor* Y = c.out.size() > 0 ? c.out[0] : nullptr;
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

void register_gru_op() { register_op("GRU", {gru_infer, gru_eval, gru_state, gru_scratch}); }

}  // namespace nuvela::onnx
