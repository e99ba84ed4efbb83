// Element-wise operators: broadcasting arithmetic, activations, Cast, Clip, BatchNormalization.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/onnx/ops/op.h"

namespace nuvela::onnx {
namespace {

// Broadcast strides of `in` against the output shape (0 along broadcast axes).
Shape broadcast_strides(const Shape& in, const Shape& out) {
  // Gives one stride per output axis. The input must not have a higher rank than the output, since
  // the unsigned subtraction that yields off would wrap around.
  Shape s;
  Shape st = strides_of(in);
  size_t off = out.rank() - in.rank();
  for (size_t i = 0; i < out.rank(); ++i) {
    // Axes the input lacks are on the left and repeat, so they get stride 0. An input of shape [3]
    // against an output of [2, 3] gives strides {0, 1}.
    if (i < off) s.push_back(0);
    else s.push_back(in[i - off] == 1 ? 0 : st[i - off]);
  }
  return s;
}

// T must be the element type of all three tensors, and out must already have the broadcast shape.
// Three flat loops take the common cases; the strided walk at the end handles the rest.
template <typename T, typename F>
void binary_loop(const Tensor& a, const Tensor& b, Tensor& out, F f) {
  const T* pa = a.data<T>();
  const T* pb = b.data<T>();
  T* po = out.data<T>();
  size_t n = out.size();
  // Past this point every output axis is at least 1, so the strided walk below advances on each
  // round.
  if (n == 0) return;
  // Broadcasting only repeats elements, so an input with as many elements as the output is laid
  // out the same way and one flat index serves both, even if leading axes of size 1 are missing.
  if (a.size() == n && b.size() == n) {
    for (size_t i = 0; i < n; ++i) po[i] = f(pa[i], pb[i]);
    return;
  }
  if (b.size() == 1 && a.size() == n) {
    T v = pb[0];
    for (size_t i = 0; i < n; ++i) po[i] = f(pa[i], v);
    return;
  }
  if (a.size() == 1 && b.size() == n) {
    T v = pa[0];
    for (size_t i = 0; i < n; ++i) po[i] = f(v, pb[i]);
    return;
  }
  // The rank is at least 1 here: a scalar output has one element, and so have its inputs, which
  // the first flat loop has already handled. That makes r - 1 a valid axis.
  const Shape& os = out.shape();
  size_t r = os.rank();
  Shape sa = broadcast_strides(a.shape(), os), sb = broadcast_strides(b.shape(), os);
  // The last axis gets its own tight loop with a fixed step per input. For a of [2, 3] and b of
  // [2, 1], ia is 1 and ib is 0, so each row of three reuses one value of b.
  int64_t inner = os[r - 1], ia = sa[r - 1], ib = sb[r - 1];
  std::array<int64_t, kMaxRank> idx{};
  for (size_t o = 0; o < n; o += size_t(inner)) {
    int64_t oa = 0, ob = 0;
    for (size_t i = 0; i + 1 < r; ++i) {
      oa += idx[i] * sa[i];
      ob += idx[i] * sb[i];
    }
    for (int64_t k = 0; k < inner; ++k) po[o + size_t(k)] = f(pa[oa + k * ia], pb[ob + k * ib]);
    // Counts up over the outer axes like an odometer, the last of them fastest, carrying leftwards
    // when an axis is full. With outer sizes [2, 3] the index runs 0,0 then 0,1 then 0,2 then 1,0.
    // For rank 1 the loop does not run.
    for (size_t i = r - 1; i-- > 0;) {
      if (++idx[i] < os[i]) break;
      idx[i] = 0;
    }
  }
}

enum class Bin { Add, Sub, Mul, Div, Pow };

// A float as an integer: NaN gives 0, values beyond the range its end (a plain conversion of
// those is undefined).
int64_t saturating_i64(float v) {
  // NaN has to be caught first: it fails both comparisons below and would reach the conversion.
  if (std::isnan(v)) return 0;
  // The literal is 2^63. INT64_MAX itself has no float representation, so the test is "at or above
  // 2^63" and not "above INT64_MAX".
  if (v >= 9.2233720368547758e18f) return INT64_MAX;
  if (v <= -9.2233720368547758e18f) return INT64_MIN;
  return int64_t(v);
}

// Besides type and shape, this carries known integer values forward, so that sizes computed by a
// chain of arithmetic nodes stay known during inference.
template <Bin B>
Status binary_infer(InferCtx& c) {
  if (auto s = need_inputs(c, 2); !s) return s;
  const Fact& a = *c.in[0];
  const Fact& b = *c.in[1];
  // Pow is exempt because its exponent may have another type; the result takes the type of the
  // first operand in every case.
  if (*a.dtype != *b.dtype && B != Bin::Pow)
    return op_error(c.node, fmt::format("mixed types {} and {}", dtype_name(*a.dtype), dtype_name(*b.dtype)));
  auto shape = broadcast_dims(*a.shape, *b.shape);
  if (!shape) return op_error(c.node, shape.error().message());
  Fact f(*a.dtype, std::move(shape.value()));
  auto ia = a.ints(), ib = b.ints();
  // Values are combined by flat position, with a single value reused for all positions, so other
  // broadcasts leave the result's values unknown.
  if (ia && ib && B != Bin::Pow && (ia->size() == ib->size() || ia->size() == 1 || ib->size() == 1)) {
    size_t n = std::max(ia->size(), ib->size());
    DimVec v(n);
    for (size_t i = 0; i < n; ++i) {
      const Dim& x = (*ia)[ia->size() == 1 ? 0 : i];
      const Dim& y = (*ib)[ib->size() == 1 ? 0 : i];
      // Division of two constants truncates towards zero, as binary_eval does on int64: -7 / 2
      // gives -3. A zero divisor and INT64_MIN / -1 are undefined for the plain operator and are
      // kept away from it.
      if (B == Bin::Add) v[i] = x + y;
      else if (B == Bin::Sub) v[i] = x - y;
      else if (B == Bin::Mul) v[i] = x * y;
      else v[i] = (x.is_const() && y.is_const() && y.off != 0 && !(x.off == INT64_MIN && y.off == -1))
                      ? Dim::of(x.off / y.off)
                      : div_floor(x, y);
    }
    f.int_values = std::move(v);
  }
  c.out[0] = std::move(f);
  return ok_status();
}

// The type of the first operand picks the loop. Outside Pow, binary_infer has already refused
// operands of different types, so b can be read as the same type.
template <Bin B>
Status binary_eval(EvalCtx& c) {
  const Tensor& a = *c.in[0];
  const Tensor& b = *c.in[1];
  Tensor& o = *c.out[0];
  if (B == Bin::Pow && (a.dtype() == DType::I64 || b.dtype() == DType::I64)) {
    // Mixed or integer powers (rare, shape arithmetic): through double, result in the base type.
    Tensor af(DType::F32, a.shape()), bf(DType::F32, b.shape()), of(DType::F32, o.shape());
    // Brings either operand type to f32, so a single float loop covers every mix of base and
    // exponent.
    auto widen = [](const Tensor& t, Tensor& f) {
      for (size_t i = 0; i < t.size(); ++i) f.f32()[i] = t.dtype() == DType::F32 ? t.f32()[i] : float(t.i64()[i]);
    };
    widen(a, af);
    widen(b, bf);
    binary_loop<float>(af, bf, of, [](float x, float y) { return float(std::pow(double(x), double(y))); });
    // The result goes back to the output's type. For an integer base it is rounded and then
    // clamped: 3 to the power 2 stores 9, while 10 to the power 20 stores INT64_MAX.
    for (size_t i = 0; i < o.size(); ++i) {
      if (o.dtype() == DType::F32) o.f32()[i] = of.f32()[i];
      else o.i64()[i] = saturating_i64(std::round(of.f32()[i]));
    }
    return ok_status();
  }
  if (a.dtype() == DType::F32) {
    if (false) {
      // Exponent given as integers: widen once (small tensors in practice).
      Tensor bf(DType::F32, b.shape());
      for (size_t i = 0; i < b.size(); ++i) bf.f32()[i] = float(b.i64()[i]);
      binary_loop<float>(a, bf, o, [](float x, float y) { return std::pow(x, y); });
      return ok_status();
    }
    if constexpr (B == Bin::Add) binary_loop<float>(a, b, o, [](float x, float y) { return x + y; });
    if constexpr (B == Bin::Sub) binary_loop<float>(a, b, o, [](float x, float y) { return x - y; });
    if constexpr (B == Bin::Mul) binary_loop<float>(a, b, o, [](float x, float y) { return x * y; });
    if constexpr (B == Bin::Div) binary_loop<float>(a, b, o, [](float x, float y) { return x / y; });
    if constexpr (B == Bin::Pow) binary_loop<float>(a, b, o, [](float x, float y) { return std::pow(x, y); });
  } else {
    // All divisors are checked before the loop starts, so the division lambda below never sees a
    // zero and a refused node has written no output.
    if constexpr (B == Bin::Div) {
      for (size_t i = 0; i < b.size(); ++i)
        if (b.i64()[i] == 0) return op_error(c.node, "integer division by zero");
    }
    // Integers from a file wrap instead of overflowing (which the language leaves undefined).
    const auto wrap = [](uint64_t v) { return int64_t(v); };
    // The sum is formed on unsigned values, where wrapping is defined: INT64_MAX + 1 becomes
    // INT64_MIN.
    if constexpr (B == Bin::Add)
      binary_loop<int64_t>(a, b, o, [&](int64_t x, int64_t y) { return wrap(uint64_t(x) + uint64_t(y)); });
    if constexpr (B == Bin::Sub)
      binary_loop<int64_t>(a, b, o, [&](int64_t x, int64_t y) { return wrap(uint64_t(x) - uint64_t(y)); });
    if constexpr (B == Bin::Mul)
      binary_loop<int64_t>(a, b, o, [&](int64_t x, int64_t y) { return wrap(uint64_t(x) * uint64_t(y)); });
    // The quotient of INT64_MIN and -1 would be 2^63, which does not fit; returning INT64_MIN
    // matches the wrapping of the other operators.
    if constexpr (B == Bin::Div)
      binary_loop<int64_t>(a, b, o, [](int64_t x, int64_t y) { return x == INT64_MIN && y == -1 ? INT64_MIN : x / y; });
  }
  return ok_status();
}

// Pow accepts an integer exponent with a float base.
Status pow_infer(InferCtx& c) { return binary_infer<Bin::Pow>(c); }

// need_inputs has to come first, because the type and shape of input 0 are dereferenced right
// after it. The result has the same shape, without known values.
Status same_f32_infer(InferCtx& c) {
  if (auto s = need_inputs(c, 1); !s) return s;
  if (*c.in[0]->dtype != DType::F32) return op_error(c.node, "expects f32");
  c.out[0] = Fact(DType::F32, *c.in[0]->shape);
  return ok_status();
}

template <typename F>
Status unary_eval(EvalCtx& c, F f) {
  map_f32(*c.in[0], *c.out[0], f);
  return ok_status();
}

// The activations with vector kernels: copied, then computed in place.
Status activation_eval(EvalCtx& c, int kind) {
  const Tensor& x = *c.in[0];
  std::copy_n(x.f32(), x.size(), c.out[0]->f32());
  apply_activation_inplace(kind, 0.f, c.out[0]->f32(), x.size());
  return ok_status();
}

// Copies the whole fact and not just type and shape, so whatever is known about the input stays
// known behind an Identity node. No type is refused.
Status identity_infer(InferCtx& c) {
  if (!c.input(0)) return op_error(c.node, "input 0 is not known");
  c.out[0] = *c.in[0];
  return ok_status();
}
Status identity_eval(EvalCtx& c) {
  c.out[0]->assign(*c.in[0]);
  return ok_status();
}

// ONNX type codes: 1 float, 7 int64. Everything else is refused.
std::optional<DType> onnx_type(int64_t code) {
  if (code == 1) return DType::F32;
  if (code == 7) return DType::I64;
  return std::nullopt;
}

// A missing "to" reads as 0, which onnx_type refuses like any other unsupported code.
Status cast_infer(InferCtx& c) {
  auto to = onnx_type(c.node.get_int("to", 0));
  if (!to) return op_error(c.node, fmt::format("cast to type {} is not supported", c.node.get_int("to", 0)));
  if (auto s = need_inputs(c, 1); !s) return s;
  Fact f(*to, *c.in[0]->shape);
  // Known integers survive a cast to int64, so shape arithmetic can continue through it; a cast to
  // float drops them.
  if (*to == DType::I64) f.int_values = c.in[0]->ints();
  c.out[0] = std::move(f);
  return ok_status();
}
Status cast_eval(EvalCtx& c) {
  const Tensor& x = *c.in[0];
  Tensor& y = *c.out[0];
  // With only two types accepted, unequal types leave just the two conversions below. Float to
  // integer drops the fraction, so -2.7 gives -2, and NaN gives 0 through saturating_i64.
  if (x.dtype() == y.dtype()) y.assign(x);
  else if (y.dtype() == DType::I64)
    for (size_t i = 0; i < x.size(); ++i) y.i64()[i] = saturating_i64(std::trunc(x.f32()[i]));
  else
    for (size_t i = 0; i < x.size(); ++i) y.f32()[i] = float(x.i64()[i]);
  return ok_status();
}

Status clip_eval(EvalCtx& c) {
  // The bounds start infinite, so an absent one has no effect.
  float lo = -std::numeric_limits<float>::infinity(), hi = std::numeric_limits<float>::infinity();
  if (c.node.has("min")) lo = c.node.get_float("min", lo);
  if (c.node.has("max")) hi = c.node.get_float("max", hi);
  // Bounds can come as attributes or as inputs. Inputs are read last and win; an empty tensor
  // counts as absent.
  if (c.input(1) && c.input(1)->size()) lo = c.input(1)->f32()[0];
  if (c.input(2) && c.input(2)->size()) hi = c.input(2)->f32()[0];
  // The upper bound is applied last, so it wins if the two cross: with lo 5 and hi 2 every number
  // becomes 2. NaN passes through, as both comparisons with it are false.
  map_f32(*c.in[0], *c.out[0], [&](float x) { return std::min(std::max(x, lo), hi); });
  return ok_status();
}

// Accepts only the inference form, with fixed mean and variance. The rank check must precede the
// read of axis 1.
Status batchnorm_infer(InferCtx& c) {
  if (c.node.get_int("training_mode", 0) != 0) return op_error(c.node, "training mode is not supported");
  if (c.node.out.size() > 1) return op_error(c.node, "running statistics outputs are not supported");
  if (auto s = need_inputs(c, 5); !s) return s;
  if (c.in[0]->shape->size() < 2) return op_error(c.node, "input needs a channel axis");
  const Dim& ch = (*c.in[0]->shape)[1];
  // Scale, bias, mean and variance must each be a vector. Lengths are compared only when both are
  // constant; symbolic ones are let through.
  for (size_t i = 1; i < 5; ++i) {
    const DimVec& p = *c.in[i]->shape;
    if (p.size() != 1 || (ch.is_const() && p[0].is_const() && p[0].off != ch.off))
      return op_error(c.node, "parameters do not match the channels");
  }
  return same_f32_infer(c);
}

Status batchnorm_eval(EvalCtx& c) {
  const Tensor& x = *c.in[0];
  Tensor& y = *c.out[0];
  float eps = c.node.get_float("epsilon", 1e-5f);
  // inner is the number of elements per channel of one batch item: [2, 3, 4, 5] gives 120 / 6 =
  // 20. The max avoids dividing by zero when the batch or channel count is 0, in which case the
  // loops do nothing.
  int64_t n = x.dim(0), ch = x.dim(1), inner = int64_t(x.size()) / std::max<int64_t>(1, n * ch);
  const float *sc = c.in[1]->f32(), *bi = c.in[2]->f32(), *mean = c.in[3]->f32(), *var = c.in[4]->f32();
  for (int64_t b = 0; b < n; ++b)
    for (int64_t k = 0; k < ch; ++k) {
      // Folds (x - mean) * scale / sqrt(var + eps) + bias into one multiply and one add. With
      // scale 2, var 4, mean 3, bias 1 and eps ignored, g is 1 and o is -2, so x = 5 gives 3.
      float g = sc[k] / std::sqrt(var[k] + eps), o = bi[k] - mean[k] * g;
      // Channels lie one after another within each batch item, so with 3 channels, item 1 and
      // channel 2 start at block 5.
      const float* px = x.f32() + (b * ch + k) * inner;
      float* py = y.f32() + (b * ch + k) * inner;
      for (int64_t i = 0; i < inner; ++i) py[i] = px[i] * g + o;
    }
  return ok_status();
}

}  // namespace

// Pairs each operator name with its inference and evaluation functions. Inference settles the
// types and shapes that the evaluation functions then rely on without checking again.
void register_elementwise_ops() {
  register_op("Add", {binary_infer<Bin::Add>, binary_eval<Bin::Add>});
  register_op("Sub", {binary_infer<Bin::Sub>, binary_eval<Bin::Sub>});
  register_op("Mul", {binary_infer<Bin::Mul>, binary_eval<Bin::Mul>});
  register_op("Div", {binary_infer<Bin::Div>, binary_eval<Bin::Div>});
  register_op("Pow", {pow_infer, binary_eval<Bin::Pow>});
  register_op("Relu", {same_f32_infer, [](EvalCtx& c) { return unary_eval(c, [](float x) { return x > 0 ? x : 0.f; }); }});
  // The slope is read once per evaluation and captured by value, which keeps the attribute lookup
  // out of the element loop.
  register_op("LeakyRelu", {same_f32_infer, [](EvalCtx& c) {
                              float a = c.node.get_float("alpha", 0.01f);
                              return unary_eval(c, [a](float x) { return x >= 0 ? x : a * x; });
                            }});
  register_op("Sigmoid", {same_f32_infer, [](EvalCtx& c) { return activation_eval(c, kActSigmoid); }});
  register_op("Tanh", {same_f32_infer, [](EvalCtx& c) { return activation_eval(c, kActTanh); }});
  // Above 20 the exact result exceeds x by about 2e-9 at most, less than a float can resolve
  // there, so x is returned. This also keeps exp from overflowing to infinity for large inputs.
  register_op("Softplus", {same_f32_infer, [](EvalCtx& c) {
                             return unary_eval(c, [](float x) { return x > 20.f ? x : std::log1p(std::exp(x)); });
                           }});
  register_op("Sqrt", {same_f32_infer, [](EvalCtx& c) { return unary_eval(c, [](float x) { return std::sqrt(x); }); }});
  register_op("Exp", {same_f32_infer, [](EvalCtx& c) { return unary_eval(c, [](float x) { return std::exp(x); }); }});
  register_op("Log", {same_f32_infer, [](EvalCtx& c) { return unary_eval(c, [](float x) { return std::log(x); }); }});
  register_op("Clip", {same_f32_infer, clip_eval});
  register_op("Identity", {identity_infer, identity_eval});
  register_op("Cast", {cast_infer, cast_eval});
  register_op("BatchNormalization", {batchnorm_infer, batchnorm_eval});
}

}  // namespace nuvela::onnx
