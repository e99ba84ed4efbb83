// Operators that move data without arithmetic, and the small integer shape computations that
// exporters write around them (Shape, Gather, Concat, Slice ... over shape tensors).
#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/onnx/ops/op.h"

namespace nuvela::onnx {
namespace {

// Copies a strided source (strides and offset in elements) into a contiguous destination.
void copy_strided(const std::byte* src, size_t es, const Shape& shape, const Shape& strides, int64_t offset,
                  std::byte* dst) {
  // The shape is the destination's; strides may be in any order or negative, which is how
  // transpose_eval and slice_eval share this one loop.
  size_t r = shape.rank();
  int64_t n = shape.elements();
  // Past this return no dimension is 0, so the row loop below advances by a nonzero step.
  if (n == 0) return;
  // A rank 0 tensor has no last axis to read, so its single element is copied here.
  if (r == 0) {
    std::memcpy(dst, src + offset * int64_t(es), es);
    return;
  }
  int64_t inner = shape[r - 1], is = strides[r - 1];
  std::array<int64_t, kMaxRank> idx{};
  // Each turn fills one destination row, while idx holds the position on the leading axes and
  // gives the row's source offset.
  for (int64_t o = 0; o < n; o += inner) {
    int64_t off = offset;
    for (size_t i = 0; i + 1 < r; ++i) off += idx[i] * strides[i];
    // Only the last axis has to be contiguous for a block copy; the leading strides are already in
    // off.
    if (is == 1) {
      std::memcpy(dst + o * int64_t(es), src + off * int64_t(es), size_t(inner) * es);
    } else if (es == 4) {
      // With a negative stride, k * is walks backwards from off, so off must point at the first
      // element wanted and not at the lowest address.
      const uint32_t* s4 = reinterpret_cast<const uint32_t*>(src) + off;
      uint32_t* d4 = reinterpret_cast<uint32_t*>(dst) + o;
      for (int64_t k = 0; k < inner; ++k) d4[k] = s4[k * is];
    } else {
      // An element size other than 4 is moved as 64-bit words, so a type that reaches this branch
      // has to be 8 bytes wide.
      const uint64_t* s8 = reinterpret_cast<const uint64_t*>(src) + off;
      uint64_t* d8 = reinterpret_cast<uint64_t*>(dst) + o;
      for (int64_t k = 0; k < inner; ++k) d8[k] = s8[k * is];
    }
    for (size_t i = r - 1; i-- > 0;) {
      if (++idx[i] < shape[i]) break;
      idx[i] = 0;
    }
  }
}

const std::byte* bytes(const Tensor& t) { return t.data<std::byte>(); }
std::byte* bytes(Tensor& t) { return t.data<std::byte>(); }

// Integer list from an attribute or, from opset 13 on for some operators, an input.
std::optional<DimVec> ints_from(const InferCtx& c, const std::string& attr, size_t input) {
  if (auto a = c.node.get_ints(attr)) {
    DimVec v;
    for (int64_t x : *a) v.push_back(Dim::of(x));
    return v;
  }
  // The result may still be empty or hold symbolic values, so callers test both the optional and
  // all_const before using off.
  if (c.input(input)) return c.input(input)->ints();
  return std::nullopt;
}

// Run-time counterpart of ints_from that reads real tensor values. A missing input gives an empty
// list, which callers such as slice_eval take as a request for defaults.
SmallInts ints_eval(const EvalCtx& c, const std::string& attr, size_t input) {
  if (!attr.empty() && c.node.has(attr)) return c.node.small_ints(attr);
  SmallInts v;
  if (const Tensor* t = c.input(input))
    for (size_t i = 0; i < t->size(); ++i) v.push_back(t->i64()[i]);
  return v;
}

// True for an empty list as well, so callers that need entries check the size separately.
bool all_const(const DimVec& v) {
  return std::all_of(v.begin(), v.end(), [](const Dim& d) { return d.is_const(); });
}

// ---- Shape
Status shape_infer(InferCtx& c) {
  // Only the rank has to be known; symbolic lengths are passed on as values.
  if (!c.input(0) || !c.in[0]->shape) return op_error(c.node, "input rank is not known");
  const DimVec& s = *c.in[0]->shape;
  int64_t r = int64_t(s.size());
  int64_t start = c.node.get_int("start", 0), end = c.node.get_int("end", r);
  if (start < 0) start += r;
  if (end < 0) end += r;
  // Clamping end from start upwards keeps the length from going negative. For rank 4, start -2
  // becomes 2 and, with the default end 4, the output has 2 values.
  start = std::clamp<int64_t>(start, 0, r);
  end = std::clamp<int64_t>(end, start, r);
  Fact f(DType::I64, {Dim::of(end - start)});
  // The dimensions themselves become the output's values, so later shape operators can follow
  // symbolic lengths without running anything.
  f.int_values = DimVec(s.begin() + start, s.begin() + end);
  // With no symbolic length left, the fact is replaced by a constant tensor holding the values.
  if (all_const(*f.int_values)) {
    std::vector<int64_t> v;
    for (const Dim& d : *f.int_values) v.push_back(d.off);
    f = Fact::of_const(std::make_shared<Tensor>(Tensor::from_i64(Shape{int64_t(v.size())}, v)));
  }
  c.out[0] = std::move(f);
  return ok_status();
}
// The end attribute is not read again: the output was sized by shape_infer, so its element count
// already says where to stop. The start must be normalised the same way in both.
Status shape_eval(EvalCtx& c) {
  const Shape& s = c.in[0]->shape();
  int64_t r = int64_t(s.rank()), start = c.node.get_int("start", 0);
  if (start < 0) start += r;
  start = std::clamp<int64_t>(start, 0, r);
  for (size_t i = 0; i < c.out[0]->size(); ++i) c.out[0]->i64()[i] = s[size_t(start) + i];
  return ok_status();
}

// ---- Gather
Status gather_infer(InferCtx& c) {
  if (auto s = need_inputs(c, 2); !s) return s;
  if (*c.in[1]->dtype != DType::I64) return op_error(c.node, "indices must be 64-bit integers");
  const DimVec& d = *c.in[0]->shape;
  auto axis = norm_axis(c.node.get_int("axis", 0), d.size());
  if (!axis) return op_error(c.node, "axis out of range");
  // The indices' shape replaces the gathered axis: input [5, 6, 7], axis 1 and indices [2, 3] give
  // [5, 2, 3, 7]. Rank 0 indices simply remove the axis.
  DimVec out(d.begin(), d.begin() + long(*axis));
  for (const Dim& x : *c.in[1]->shape) out.push_back(x);
  out.insert(out.end(), d.begin() + long(*axis) + 1, d.end());
  Fact f(*c.in[0]->dtype, out);
  auto vals = c.in[0]->ints();
  auto idx = c.in[1]->ints();
  // Values are followed only through one-dimensional data with constant indices, the usual way of
  // picking one length out of a Shape result.
  if (vals && idx && *axis == 0 && all_const(*idx) && d.size() == 1) {
    DimVec v;
    for (const Dim& i : *idx) {
      // A negative index counts from the end: -1 among 4 values becomes 3.
      int64_t k = i.off < 0 ? i.off + int64_t(vals->size()) : i.off;
      if (k < 0 || k >= int64_t(vals->size())) return op_error(c.node, "index out of range");
      v.push_back((*vals)[size_t(k)]);
    }
    f.int_values = std::move(v);
  }
  c.out[0] = std::move(f);
  return ok_status();
}
// Treats the input as [outer, n, inner] and copies one block of inner elements per index. Since
// dst only moves forward, the loop order has to match the output layout: outer first, then
// indices.
Status gather_eval(EvalCtx& c) {
  const Tensor& x = *c.in[0];
  const Tensor& ind = *c.in[1];
  size_t axis = *norm_axis(c.node.get_int("axis", 0), x.rank());
  int64_t outer = 1, inner = 1, n = x.dim(axis);
  for (size_t i = 0; i < axis; ++i) outer *= x.dim(i);
  for (size_t i = axis + 1; i < x.rank(); ++i) inner *= x.dim(i);
  size_t es = dtype_size(x.dtype()), block = size_t(inner) * es;
  std::byte* dst = bytes(*c.out[0]);
  for (int64_t o = 0; o < outer; ++o)
    for (size_t j = 0; j < ind.size(); ++j) {
      int64_t k = ind.i64()[j];
      if (k < 0) k += n;
      // Indices may be known only at run time, so the range is checked again here. On failure the
      // output is left partly written.
      if (k < 0 || k >= n) return op_error(c.node, fmt::format("index {} out of range", ind.i64()[j]));
      std::memcpy(dst, bytes(x) + size_t((o * n + k) * inner) * es, block);
      dst += block;
    }
  return ok_status();
}

// ---- Unsqueeze / Squeeze
Status unsqueeze_infer(InferCtx& c) {
  if (auto s = need_inputs(c, 1); !s) return s;
  auto axes = ints_from(c, "axes", 1);
  if (!axes || !all_const(*axes)) return op_error(c.node, "axes are not known");
  const DimVec& d = *c.in[0]->shape;
  // Axes refer to the output, so they are normalised against the larger rank: shape [3, 4] with
  // axes 0 and 3 has r 4 and becomes [1, 3, 4, 1].
  size_t r = d.size() + axes->size();
  std::vector<bool> inserted(r, false);
  for (const Dim& a : *axes) {
    auto ax = norm_axis(a.off, r);
    // A repeated axis has to fail: it would mark fewer slots than r allows for, and the loop below
    // would read d past its end.
    if (!ax || inserted[*ax]) return op_error(c.node, "invalid axes");
    inserted[*ax] = true;
  }
  DimVec out;
  size_t k = 0;
  for (size_t i = 0; i < r; ++i) out.push_back(inserted[i] ? Dim::of(1) : d[k++]);
  Fact f(*c.in[0]->dtype, out);
  // Adding axes of length 1 to a scalar leaves its one value unchanged, so it is passed on. This
  // keeps Gather, Unsqueeze, Concat chains over shapes computable during inference.
  if (d.empty()) f.int_values = c.in[0]->ints();
  else if (d.size() == 1 && r == 1) f.int_values = c.in[0]->ints();
  c.out[0] = std::move(f);
  return ok_status();
}

Status squeeze_infer(InferCtx& c) {
  if (auto s = need_inputs(c, 1); !s) return s;
  const DimVec& d = *c.in[0]->shape;
  std::vector<bool> drop(d.size(), false);
  auto axes = ints_from(c, "axes", 1);
  // An axes input whose values are unknown must stop here, otherwise it would be taken for absent
  // axes and drop all axes of length 1.
  if (c.input(1) && !axes) return op_error(c.node, "axes are not known");
  if (axes && !axes->empty()) {
    if (!all_const(*axes)) return op_error(c.node, "axes are not known");
    for (const Dim& a : *axes) {
      auto ax = norm_axis(a.off, d.size());
      if (!ax) return op_error(c.node, "axis out of range");
      // Only a constant length other than 1 is refused; a symbolic length is taken on the model's
      // word and dropped.
      if (d[*ax].is_const() && !d[*ax].is(1)) return op_error(c.node, fmt::format("axis {} has length {}", *ax, d[*ax].off));
      drop[*ax] = true;
    }
  } else {
    for (size_t i = 0; i < d.size(); ++i) {
      // Without axes the output rank depends on which lengths are 1, so an unknown length leaves
      // even the rank undecided.
      if (!d[i].known) return op_error(c.node, "cannot tell which axes have length 1");
      drop[i] = d[i].is(1);
    }
  }
  DimVec out;
  for (size_t i = 0; i < d.size(); ++i)
    if (!drop[i]) out.push_back(d[i]);
  Fact f(*c.in[0]->dtype, out);
  // Integer values are tracked as a flat list, so they are kept only for results of rank 0 or 1.
  if (out.size() <= 1) f.int_values = c.in[0]->ints();
  c.out[0] = std::move(f);
  return ok_status();
}

// Serves the operators that change dimensions but not element order, so one block copy is enough.
// The byte count comes from the input; inference has to give the output the same number of
// elements.
Status copy_eval(EvalCtx& c) {
  std::memcpy(bytes(*c.out[0]), bytes(*c.in[0]), c.in[0]->size() * dtype_size(c.in[0]->dtype()));
  return ok_status();
}

// ---- Concat
Status concat_infer(InferCtx& c) {
  if (c.in.empty()) return op_error(c.node, "no inputs");
  if (auto s = need_inputs(c, c.in.size()); !s) return s;
  const DimVec& d0 = *c.in[0]->shape;
  auto axis = norm_axis(c.node.get_int("axis", 0), d0.size());
  if (!axis) return op_error(c.node, "axis out of range");
  DimVec out = d0;
  bool ints = true;
  DimVec vals;
  for (size_t i = 0; i < c.in.size(); ++i) {
    const DimVec& d = *c.in[i]->shape;
    if (d.size() != d0.size()) return op_error(c.node, "inputs differ in rank");
    if (*c.in[i]->dtype != *c.in[0]->dtype) return op_error(c.node, "inputs differ in type");
    // Two lengths clash only when both are constants, so a symbolic length passes beside a
    // constant one. Outside the axis the output keeps the first input's lengths.
    for (size_t k = 0; k < d.size(); ++k)
      if (k != *axis && d[k].is_const() && d0[k].is_const() && d[k].off != d0[k].off)
        return op_error(c.node, "inputs differ outside the concatenation axis");
    // The first input's length is already in out, so lengths 2, 3 and 4 add up as 2, 5, 9.
    if (i) out[*axis] = out[*axis] + d[*axis];
    auto v = c.in[i]->ints();
    if (v) vals.insert(vals.end(), v->begin(), v->end());
    else ints = false;
  }
  Fact f(*c.in[0]->dtype, out);
  // The joined values count only if every input's values were known; a partial list would put
  // later values at wrong positions.
  if (ints && d0.size() == 1) f.int_values = std::move(vals);
  c.out[0] = std::move(f);
  return ok_status();
}
// Each input supplies one block per outer index, and at is its byte offset inside an output block.
// Joining F32 inputs [2, 3] and [2, 1] on axis 1 gives 16-byte output blocks, with the second
// input written at bytes 12 and 28.
Status concat_eval(EvalCtx& c) {
  Tensor& o = *c.out[0];
  size_t axis = *norm_axis(c.node.get_int("axis", 0), o.rank());
  int64_t outer = 1;
  for (size_t i = 0; i < axis; ++i) outer *= o.dim(i);
  size_t es = dtype_size(o.dtype());
  // The max avoids dividing by zero when a leading dimension is 0; the copy loop then does not run
  // at all.
  size_t out_block = o.size() / size_t(std::max<int64_t>(outer, 1)) * es;
  size_t at = 0;
  for (const Tensor* t : c.in) {
    size_t block = t->size() / size_t(std::max<int64_t>(outer, 1)) * es;
    for (int64_t k = 0; k < outer; ++k)
      std::memcpy(bytes(o) + size_t(k) * out_block + at, bytes(*t) + size_t(k) * block, block);
    at += block;
  }
  return ok_status();
}

// ---- Reshape / Flatten
Dim div_dims(const Dim& a, const Dim& b) {
  // A known length has the form coef * sym + off, so dividing by a constant needs both parts to
  // divide evenly: (6T + 4) / 2 is 3T + 2, while (6T + 3) / 2 stays unknown.
  if (b.is_const()) {
    if (b.off == 0) return Dim::unknown();
    if (a.is_const()) return a.off % b.off == 0 ? Dim::of(a.off / b.off) : Dim::unknown();
    if (!a.known) return unknown_of(a, b);
    if (a.known && a.coef % b.off == 0 && a.off % b.off == 0) return Dim{true, a.sym, a.coef / b.off, a.off / b.off};
    return unknown_of(a, b);
  }
  // Two multiples of the same symbol cancel, as in 6T / 2T = 3. Both offsets must be 0, since (6T
  // + 2) / 2T is not a constant.
  if (a.known && b.known && a.sym == b.sym && a.off == 0 && b.off == 0 && a.coef % b.coef == 0)
    return Dim::of(a.coef / b.coef);
  return unknown_of(a, b);
}

// Resolves 0 and -1 in the target against the input shape. The values may be symbolic, so a target
// built from Shape results works before real lengths are known.
Status reshape_infer(InferCtx& c) {
  if (auto s = need_inputs(c, 1); !s) return s;
  auto target = c.input(1) ? c.in[1]->ints() : std::nullopt;
  if (!target) return op_error(c.node, "target shape is not known");
  const DimVec& d = *c.in[0]->shape;
  bool allowzero = c.node.get_int("allowzero", 0) != 0;
  DimVec out = *target;
  int minus = -1;
  Dim known = Dim::of(1);
  for (size_t i = 0; i < out.size(); ++i) {
    // A 0 copies the input length at the same position, and does so before the product is taken:
    // input [2, 3, 4] with target [0, -1] gives known 2 and then [2, 12].
    if (out[i].is(0) && !allowzero) {
      if (i >= d.size()) return op_error(c.node, "0 in the target shape past the input rank");
      out[i] = d[i];
    }
    if (out[i].is(-1)) {
      if (minus >= 0) return op_error(c.node, "two -1 in the target shape");
      minus = int(i);
    } else {
      // Collects the product of all entries except -1, which is the divisor for the inferred
      // length.
      known = known * out[i];
    }
  }
  if (minus >= 0) out[size_t(minus)] = div_dims(product(d), known);
  Dim total = product(d), got = product(out);
  // Element counts are compared only when both are constant; symbolic products are let through.
  if (total.is_const() && got.is_const() && total.off != got.off)
    return op_error(c.node, fmt::format("cannot reshape [{}] to [{}]", dims_to_string(d), dims_to_string(out)));
  // Runs after -1 is resolved and is needed besides the product test: target [-2, -3] for six
  // elements has a matching product.
  for (const Dim& x : out)
    if (x.is_const() && x.off < 0) return op_error(c.node, "negative dimension in the target shape");
  Fact f(*c.in[0]->dtype, out);
  if (out.size() <= 1) f.int_values = c.in[0]->ints();
  c.out[0] = std::move(f);
  return ok_status();
}

Status flatten_infer(InferCtx& c) {
  if (auto s = need_inputs(c, 1); !s) return s;
  const DimVec& d = *c.in[0]->shape;
  int64_t a = c.node.get_int("axis", 1);
  if (a < 0) a += int64_t(d.size());
  // The axis may equal the rank, which puts everything in the first dimension, so the range is
  // checked by hand. Shape [2, 3, 4] gives [2, 12] for axis 1 and [24, 1] for axis 3.
  if (a < 0 || a > int64_t(d.size())) return op_error(c.node, "axis out of range");
  c.out[0] = Fact(*c.in[0]->dtype, {product(d, 0, size_t(a)), product(d, size_t(a))});
  return ok_status();
}

// ---- Transpose
SmallInts perm_of(const Node& n, size_t rank) {
  // Without the attribute the axes are reversed, so rank 3 gives 2, 1, 0. Inference and evaluation
  // both call this and so agree on the order.
  if (n.has("perm")) return n.small_ints("perm");
  SmallInts p;
  for (size_t i = rank; i-- > 0;) p.push_back(int64_t(i));
  return p;
}
Status transpose_infer(InferCtx& c) {
  if (auto s = need_inputs(c, 1); !s) return s;
  const DimVec& d = *c.in[0]->shape;
  auto p = perm_of(c.node, d.size());
  if (p.size() != d.size()) return op_error(c.node, "permutation does not match the rank");
  std::vector<bool> seen(d.size());
  DimVec out;
  for (int64_t a : p) {
    // The right size, range and no repeats together make p a true permutation; transpose_eval
    // indexes strides with it and does not check again.
    if (a < 0 || size_t(a) >= d.size() || seen[size_t(a)]) return op_error(c.node, "invalid permutation");
    seen[size_t(a)] = true;
    out.push_back(d[size_t(a)]);
  }
  c.out[0] = Fact(*c.in[0]->dtype, out);
  return ok_status();
}
// Output axis i takes the stride of input axis p[i], and copy_strided does the rest. A [2, 3]
// input with strides [3, 1] and perm [1, 0] is read with strides [1, 3], in the order 0, 3, 1, 4,
// 2, 5.
Status transpose_eval(EvalCtx& c) {
  const Tensor& x = *c.in[0];
  auto p = perm_of(c.node, x.rank());
  Shape st = strides_of(x.shape()), src;
  for (int64_t a : p) src.push_back(st[size_t(a)]);
  copy_strided(bytes(x), dtype_size(x.dtype()), c.out[0]->shape(), src, 0, bytes(*c.out[0]));
  return ok_status();
}

// ---- Slice
struct SliceAxis {
  // The slice takes elements start + k * step for k from 0 up to count; a count of 0 means an
  // empty slice.
  int64_t start, step, count;
};
// Concrete start/step/count of one axis by the ONNX clamping rules.
SliceAxis slice_axis(int64_t dim, int64_t start, int64_t end, int64_t step) {
  // Bounds and steps come from files: counted in 128 bits, nothing here can overflow.
  using Wide = __int128;
  Wide s = start, e = end;
  if (s < 0) s += dim;
  if (e < 0) e += dim;
  // Forward slices round the count up: length 10, start 1, end 8, step 3 gives (7 + 2) / 3 = 3,
  // the elements 1, 4 and 7.
  if (step > 0) {
    s = std::clamp<Wide>(s, 0, dim);
    e = std::clamp<Wide>(e, 0, dim);
    return {int64_t(s), step, int64_t(std::max<Wide>(0, (e - s + step - 1) / step))};
  }
  // Going backwards, end may be as low as -1, one before the first element, so that element 0 can
  // be included. Length 5, start 4, end -10, step -2 clamps end to -1 and gives 6 / 2 = 3, the
  // elements 4, 2 and 0.
  s = std::clamp<Wide>(s, 0, Wide(dim) - 1);
  e = std::clamp<Wide>(e, -1, Wide(dim) - 1);
  return {int64_t(s), step, int64_t(std::max<Wide>(0, (s - e - Wide(step) - 1) / -Wide(step)))};
}

struct SliceArgs {
  std::vector<int64_t> starts, ends, axes, steps;
};

// Bounds must be constant, but the sliced axis may be symbolic. Constant lengths go through
// slice_axis, as in slice_eval, so the inferred count matches what is copied.
Status slice_infer(InferCtx& c) {
  if (auto s = need_inputs(c, 1); !s) return s;
  const DimVec& d = *c.in[0]->shape;
  std::optional<DimVec> starts, ends, axes, steps;
  if (c.opset < 10) {
    starts = ints_from(c, "starts", 99);
    ends = ints_from(c, "ends", 99);
    axes = ints_from(c, "axes", 99);
  } else {
    if (c.input(1)) starts = c.in[1]->ints();
    if (c.input(2)) ends = c.in[2]->ints();
    if (c.input(3)) axes = c.in[3]->ints();
    if (c.input(4)) steps = c.in[4]->ints();
    // Separates an input that is present but unknown from an absent one; only an absent one may
    // fall back to the defaults.
    if ((c.input(3) && !axes) || (c.input(4) && !steps)) return op_error(c.node, "axes or steps are not known");
  }
  if (!starts || !ends || !all_const(*starts) || !all_const(*ends)) return op_error(c.node, "bounds are not known");
  // The loops here and in slice_eval index all the lists by the same i, so equal lengths are what
  // keeps those reads in range.
  if (ends->size() != starts->size() || (axes && axes->size() != starts->size()) ||
      (steps && steps->size() != starts->size()))
    return op_error(c.node, "starts, ends, axes and steps differ in length");
  if ((axes && !all_const(*axes)) || (steps && !all_const(*steps))) return op_error(c.node, "axes or steps are not known");
  // Axes not named by the slice keep their full length.
  DimVec out = d;
  auto vals = c.in[0]->ints();
  bool values_ok = vals && d.size() == 1;
  DimVec new_vals;
  for (size_t i = 0; i < starts->size(); ++i) {
    int64_t a = axes ? (*axes)[i].off : int64_t(i);
    auto ax = norm_axis(a, d.size());
    if (!ax) return op_error(c.node, "axis out of range");
    int64_t st = (*starts)[i].off, en = (*ends)[i].off, step = steps ? (*steps)[i].off : 1;
    if (step == 0) return op_error(c.node, "step 0");
    const Dim& dim = d[*ax];
    if (dim.is_const()) {
      SliceAxis s = slice_axis(dim.off, st, en, step);
      out[*ax] = Dim::of(s.count);
      // Values can be picked by position only if there is exactly one for each element of the
      // axis.
      values_ok = values_ok && int64_t(vals->size()) == dim.off;
      if (values_ok)
        for (int64_t k = 0; k < s.count; ++k) new_vals.push_back((*vals)[size_t(s.start + k * s.step)]);
    } else {
      values_ok = false;
      // A symbolic length: exact when the bounds are anchored at the ends of the axis.
      bool to_end = en >= std::numeric_limits<int32_t>::max();
      // For a symbolic length T, start 2 to the end gives T - 2, 0 to -1 gives T - 1, -3 to the
      // end gives 3, and 1 to 4 gives 3. These forms assume T is long enough that no bound is
      // clamped.
      if (step == 1 && st >= 0 && to_end) out[*ax] = dim - Dim::of(st);
      else if (step == 1 && st >= 0 && en < 0) out[*ax] = dim + (Dim::of(en) - Dim::of(st));
      else if (step == 1 && st < 0 && to_end) out[*ax] = Dim::of(0) - Dim::of(st);
      else if (step == 1 && st >= 0 && en >= 0) out[*ax] = Dim::of(en) - Dim::of(st);
      else out[*ax] = unknown_of(dim, dim);
    }
  }
  Fact f(*c.in[0]->dtype, out);
  if (values_ok) f.int_values = std::move(new_vals);
  c.out[0] = std::move(f);
  return ok_status();
}

// Copies nothing itself: each sliced axis shifts the start offset and scales its stride, then
// copy_strided reads the result. The counts are not needed because the output shape already holds
// them.
Status slice_eval(EvalCtx& c) {
  const Tensor& x = *c.in[0];
  SmallInts starts, ends, axes, steps;
  if (c.opset < 10) {
    starts = ints_eval(c, "starts", 99);
    ends = ints_eval(c, "ends", 99);
    axes = ints_eval(c, "axes", 99);
  } else {
    starts = ints_eval(c, "", 1);
    ends = ints_eval(c, "", 2);
    axes = ints_eval(c, "", 3);
    steps = ints_eval(c, "", 4);
  }
  Shape st = strides_of(x.shape()), src = st;
  int64_t offset = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    // Without axes, the bounds apply to the leading axes in order.
    size_t ax = *norm_axis(axes.empty() ? int64_t(i) : axes[i], x.rank());
    SliceAxis s = slice_axis(x.dim(ax), starts[i], ends[i], steps.empty() ? 1 : steps[i]);
    // Uses the original stride, because start is an index into the unsliced axis. For shape [4,
    // 5], slicing axis 1 from 4 with step -2 gives offset 4 and strides [5, -2].
    offset += s.start * st[ax];
    src[ax] = st[ax] * s.step;
  }
  copy_strided(bytes(x), dtype_size(x.dtype()), c.out[0]->shape(), src, offset, bytes(*c.out[0]));
  return ok_status();
}

// ---- Split
Status split_infer(InferCtx& c) {
  if (auto s = need_inputs(c, 1); !s) return s;
  const DimVec& d = *c.in[0]->shape;
  auto axis = norm_axis(c.node.get_int("axis", 0), d.size());
  if (!axis) return op_error(c.node, "axis out of range");
  auto parts = ints_from(c, "split", 1);
  if (c.input(1) && !parts) return op_error(c.node, "split sizes are not known");
  size_t n = c.node.out.size();
  // Without sizes the axis is shared equally among the node's outputs: length 6 over 3 outputs
  // gives 2 each, and length 7 is refused.
  if (!parts || parts->empty()) {
    if (!d[*axis].is_const()) return op_error(c.node, "splits an axis of unknown length");
    if (d[*axis].off % int64_t(n) != 0) return op_error(c.node, "axis length does not divide evenly");
    parts = DimVec(n, Dim::of(d[*axis].off / int64_t(n)));
  }
  if (parts->size() != n) return op_error(c.node, "split sizes do not match the outputs");
  Dim sum = Dim::of(0);
  for (const Dim& p : *parts) sum = sum + p;
  // Catches a wrong total only when both sides are constant; symbolic sizes pass unchecked.
  if (sum.is_const() && d[*axis].is_const() && sum.off != d[*axis].off)
    return op_error(c.node, "split sizes do not add up to the axis length");
  for (size_t i = 0; i < n; ++i) {
    DimVec o = d;
    o[*axis] = (*parts)[i];
    c.out[i] = Fact(*c.in[0]->dtype, o);
  }
  return ok_status();
}
// The reverse of concat_eval: at is the byte offset of the current part inside each input block.
// An F32 [2, 5] input split into 2 and 3 has 20-byte blocks, and the second output reads 12 bytes
// from offset 8 of each.
Status split_eval(EvalCtx& c) {
  const Tensor& x = *c.in[0];
  size_t axis = *norm_axis(c.node.get_int("axis", 0), x.rank());
  int64_t outer = 1;
  for (size_t i = 0; i < axis; ++i) outer *= x.dim(i);
  size_t es = dtype_size(x.dtype());
  // With a leading dimension of 0 there is nothing to copy, and the test avoids the division.
  size_t in_block = outer ? x.size() / size_t(outer) * es : 0, at = 0;
  for (Tensor* o : c.out) {
    size_t block = outer ? o->size() / size_t(outer) * es : 0;
    for (int64_t k = 0; k < outer; ++k) std::memcpy(bytes(*o) + size_t(k) * block, bytes(x) + size_t(k) * in_block + at, block);
    at += block;
  }
  return ok_status();
}

// ---- Constant / ConstantOfShape
Status constant_infer(InferCtx& c) {
  // The first attribute found decides the value, in the order tested below; value_int and
  // value_float give rank 0 tensors, the list forms rank 1.
  std::shared_ptr<const Tensor> t;
  auto it = c.node.attrs.find("value");
  if (it != c.node.attrs.end() && it->second.tensor) t = it->second.tensor;
  else if (c.node.has("value_float")) t = std::make_shared<Tensor>(Tensor::scalar_f32(c.node.get_float("value_float", 0)));
  else if (c.node.has("value_int")) {
    int64_t v = c.node.get_int("value_int", 0);
    t = std::make_shared<Tensor>(Tensor::from_i64(Shape{}, {&v, 1}));
  } else if (auto v = c.node.get_ints("value_ints")) {
    t = std::make_shared<Tensor>(Tensor::from_i64(Shape{int64_t(v->size())}, *v));
  } else if (c.node.has("value_floats")) {
    const auto& f = c.node.attrs.at("value_floats").floats;
    t = std::make_shared<Tensor>(Tensor::from_f32(Shape{int64_t(f.size())}, f));
  } else {
    return op_error(c.node, "no supported value attribute");
  }
  c.out[0] = Fact::of_const(t);
  return ok_status();
}
// constant_infer already puts the tensor in the output fact, so reaching this at run time is
// reported as an error.
Status constant_eval(EvalCtx& c) { return op_error(c.node, "constants are folded before runs"); }

// The input's values become the output's dimensions and may be symbolic. The element type follows
// the value tensor, or is F32 without one.
Status constant_of_shape_infer(InferCtx& c) {
  if (!c.input(0)) return op_error(c.node, "shape input missing");
  auto shape = c.in[0]->ints();
  if (!shape) return op_error(c.node, "shape is not known");
  DType t = DType::F32;
  auto it = c.node.attrs.find("value");
  if (it != c.node.attrs.end() && it->second.tensor) t = it->second.tensor->dtype();
  c.out[0] = Fact(t, *shape);
  return ok_status();
}
// The first element of the value tensor fills the output, or 0 when there is none. Any type other
// than F32 is written as 64-bit integers.
Status constant_of_shape_eval(EvalCtx& c) {
  Tensor& o = *c.out[0];
  auto it = c.node.attrs.find("value");
  const Tensor* v = it != c.node.attrs.end() ? it->second.tensor.get() : nullptr;
  if (o.dtype() == DType::F32) std::fill_n(o.f32(), o.size(), v ? v->f32()[0] : 0.f);
  else std::fill_n(o.i64(), o.size(), v ? v->i64()[0] : 0);
  return ok_status();
}

// ---- Pad (constant mode)
Status pad_infer(InferCtx& c) {
  std::string mode = c.node.get_string("mode", "constant");
  if (mode != "constant") return op_error(c.node, fmt::format("pad mode \"{}\" is not supported", mode));
  if (auto s = need_inputs(c, 1); !s) return s;
  auto pads = c.opset < 11 ? ints_from(c, "pads", 99) : ints_from(c, "", 1);
  const DimVec& d = *c.in[0]->shape;
  if (!pads || !all_const(*pads)) return op_error(c.node, "pads are not known");
  // Pads list the start amounts for all axes, then the end amounts, so there are two per axis: [3,
  // 4] with pads [0, 1, 0, 2] becomes [3, 7].
  if (pads->size() != 2 * d.size()) return op_error(c.node, "pads do not match the rank");
  DimVec out = d;
  for (size_t i = 0; i < d.size(); ++i) out[i] = d[i] + (*pads)[i] + (*pads)[i + d.size()];
  c.out[0] = Fact(*c.in[0]->dtype, out);
  return ok_status();
}
// Fills the whole output with the pad value first, then copies the surviving input over it, so the
// border needs no handling of its own.
Status pad_eval(EvalCtx& c) {
  const Tensor& x = *c.in[0];
  Tensor& o = *c.out[0];
  auto pads = c.opset < 11 ? ints_eval(c, "pads", 99) : ints_eval(c, "", 1);
  size_t r = x.rank();
  if (x.dtype() == DType::F32) {
    float v = c.opset < 11 ? c.node.get_float("value", 0.f) : (c.input(2) && c.input(2)->size() ? c.input(2)->f32()[0] : 0.f);
    std::fill_n(o.f32(), o.size(), v);
  } else {
    int64_t v = c.input(2) && c.input(2)->size() ? c.input(2)->i64()[0] : 0;
    std::fill_n(o.i64(), o.size(), v);
  }
  if (x.size() == 0 || o.size() == 0) return ok_status();
  // A scalar has no last axis, and r - 1 below would wrap around.
  if (r == 0) {
    o.assign(x);
    return ok_status();
  }
  // Walk the input row by row (last axis); parts cut by negative pads are skipped.
  Shape ost = strides_of(o.shape());
  size_t es = dtype_size(x.dtype());
  int64_t row = x.dim(r - 1), rows = int64_t(x.size()) / std::max<int64_t>(row, 1);
  // The part of each row that stays inside the output. With row length 5, start pad -2 and end pad
  // 1 the output length is 4, so lo is 2, hi is 5, and elements 2 to 4 land at positions 0 to 2.
  int64_t lo = std::max<int64_t>(0, -pads[r - 1]), hi = std::min<int64_t>(row, o.dim(r - 1) - pads[r - 1]);
  std::array<int64_t, kMaxRank> idx{};
  for (int64_t n = 0; n < rows; ++n) {
    int64_t off = 0;
    bool inside = hi > lo;
    for (size_t i = 0; i + 1 < r; ++i) {
      int64_t p = idx[i] + pads[i];
      // Only a negative pad can push a row outside. Its off is then meaningless, so the copy must
      // stay behind the inside test.
      if (p < 0 || p >= o.dim(i)) inside = false;
      off += p * ost[i];
    }
    if (inside)
      std::memcpy(bytes(o) + (off + lo + pads[r - 1]) * int64_t(es), bytes(x) + (n * row + lo) * int64_t(es),
                  size_t(hi - lo) * es);
    // Advances the leading axes together with n, so n * row stays the input offset of the row idx
    // describes.
    for (size_t i = r - 1; i-- > 0;) {
      if (++idx[i] < x.dim(i)) break;
      idx[i] = 0;
    }
  }
  return ok_status();
}

}  // namespace

// Each entry pairs shape inference with evaluation, and the evaluators count on the checks their
// inference made. Unsqueeze, Squeeze, Reshape and Flatten share copy_eval because only their
// inferred shapes differ.
void register_shape_ops() {
  register_op("Shape", {shape_infer, shape_eval});
  register_op("Gather", {gather_infer, gather_eval});
  register_op("Unsqueeze", {unsqueeze_infer, copy_eval});
  register_op("Squeeze", {squeeze_infer, copy_eval});
  register_op("Reshape", {reshape_infer, copy_eval});
  register_op("Flatten", {flatten_infer, copy_eval});
  register_op("Concat", {concat_infer, concat_eval});
  register_op("Transpose", {transpose_infer, transpose_eval});
  register_op("Slice", {slice_infer, slice_eval});
  register_op("Split", {split_infer, split_eval});
  register_op("Constant", {constant_infer, constant_eval});
  register_op("ConstantOfShape", {constant_of_shape_infer, constant_of_shape_eval});
  register_op("Pad", {pad_infer, pad_eval});
}

}  // namespace nuvela::onnx
