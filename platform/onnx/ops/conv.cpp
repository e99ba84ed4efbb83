// Convolutions, transposed convolutions and pooling over 1 to 3 spatial axes. Spatial axes are
// handled as three (leading ones of length 1), so one kernel serves every rank.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Core>
#include <fmt/format.h>

#include "platform/onnx/ops/conv.h"
#include "platform/onnx/ops/kernels.h"
#include "platform/onnx/ops/op.h"

namespace nuvela::onnx {

using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MapC = Eigen::Map<const RowMat>;
using Map = Eigen::Map<RowMat>;


namespace {

// Window geometry of one node; spatial axes right-aligned into 3 slots.
Result<Geometry> geometry(const Node& n, size_t nsp, const SmallInts& kernel, std::span<const Dim> in_dims) {
  // Slots before off are not written from the attributes; only the last nsp slots describe real
  // axes.
  Geometry g;
  g.nsp = int(nsp);
  if (nsp < 1 || nsp > 3) return op_error(n, fmt::format("{} spatial axes are not supported", nsp));
  // An absent attribute becomes one default per axis, while one of the wrong length is kept and
  // refused by the size check below.
  auto ints = [&](const char* name, int64_t dflt) {
    SmallInts v = n.small_ints(name);
    if (v.empty()) v = SmallInts(nsp, dflt);
    return v;
  };
  auto s = ints("strides", 1), d = ints("dilations", 1), op = ints("output_padding", 0);
  SmallInts p = n.small_ints("pads");
  if (p.empty()) p = SmallInts(2 * nsp, 0);
  if (s.size() != nsp || d.size() != nsp || p.size() != 2 * nsp || kernel.size() != nsp || op.size() != nsp)
    return op_error(n, "window attributes do not match the spatial rank");
  std::string auto_pad = n.get_string("auto_pad", "NOTSET");
  // With one spatial axis off is 2, so its values land in slot 2, the innermost loop of the
  // kernels.
  size_t off = 3 - nsp;
  for (size_t i = 0; i < nsp; ++i) {
    g.k[off + i] = kernel[i];
    g.s[off + i] = s[i];
    g.d[off + i] = d[i];
    g.pb[off + i] = p[i];
    // The pads list holds all begin values first and then all end values, hence the nsp step.
    g.pe[off + i] = p[i + nsp];
    g.op[off + i] = op[i];
    if (s[i] < 1 || d[i] < 1 || kernel[i] < 1) return op_error(n, "strides, dilations and kernel must be positive");
  }
  // VALID and both SAME modes overwrite whatever pads the node gave.
  if (auto_pad == "VALID") {
    for (size_t i = 0; i < 3; ++i) g.pb[i] = g.pe[i] = 0;
  } else if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
    bool upper = auto_pad == "SAME_UPPER";
    for (size_t i = 0; i < nsp; ++i) {
      size_t j = off + i;
      // The effective kernel length counts the gaps of dilation: 3 taps with dilation 2 span (3 -
      // 1) * 2 + 1 = 5 inputs.
      int64_t eff = (g.k[j] - 1) * g.d[j] + 1, total;
      if (n.op == "ConvTranspose") {
        if (!in_dims[i].is_const()) {
          if (g.s[j] != 1) return op_error(n, "automatic padding over a symbolic axis with a stride");
          total = g.op[j] + eff - 1;
        } else {
          int64_t in = in_dims[i].off;
          // Chosen so that the output length becomes in * stride.
          total = g.s[j] * (in - 1) + g.op[j] + eff - in * g.s[j];
        }
        g.pb[j] = upper ? total / 2 : total - total / 2;
        g.pe[j] = total - g.pb[j];
      } else {
        if (!in_dims[i].is_const()) {
          // With stride 1 the total does not depend on the input length, so a symbolic axis can be
          // padded. With a larger stride it would depend on the length modulo the stride, which is
          // unknown here.
          if (g.s[j] != 1) return op_error(n, "automatic padding over a symbolic axis with a stride");
          total = eff - 1;
        } else {
          int64_t in = in_dims[i].off, out = (in + g.s[j] - 1) / g.s[j];
          // Input 4, kernel 3 and stride 2 give out = 2 and a total of 2 + 3 - 4 = 1. SAME_UPPER
          // puts that one at the end, SAME_LOWER at the beginning. A kernel shorter than the
          // stride would make the total negative, so it is held at 0.
          total = std::max<int64_t>(0, (out - 1) * g.s[j] + eff - in);
        }
        g.pe[j] = upper ? total - total / 2 : total / 2;
        g.pb[j] = total - g.pe[j];
      }
    }
  } else if (auto_pad != "NOTSET") {
    return op_error(n, fmt::format("auto_pad {} is not supported", auto_pad));
  }
  return g;
}

Dim conv_out_dim(const Dim& in, const Geometry& g, size_t j, bool ceil_mode) {
  int64_t eff = (g.k[j] - 1) * g.d[j] + 1;
  Dim span = in + Dim::of(g.pb[j] + g.pe[j] - eff);
  Dim out = (ceil_mode ? div_ceil(span, Dim::of(g.s[j])) : div_floor(span, Dim::of(g.s[j]))) + Dim::of(1);
  // Rounding up can add a window that starts in the end padding, and such a window is dropped.
  // With input 2, kernel 3, stride 3 and pads of 1, the span is 1 and out is 2, but the second
  // window starts at 3, which reaches 2 + 1, so out becomes 1. This is applied only to constant
  // lengths.
  if (ceil_mode && out.is_const() && in.is_const() && (out.off - 1) * g.s[j] >= in.off + g.pb[j]) out = Dim::of(out.off - 1);
  return out;
}

Dim transpose_out_dim(const Dim& in, const Geometry& g, size_t j) {
  int64_t eff = (g.k[j] - 1) * g.d[j] + 1;
  // Input 4, stride 2, kernel 3, pads 1 and 1, and output padding 1 give 2 * 3 + 1 + 3 - 2 = 8.
  return Dim::of(g.s[j]) * (in - Dim::of(1)) + Dim::of(g.op[j] + eff - g.pb[j] - g.pe[j]);
}

// An explicit kernel_shape wins over the weight axes. Pooling passes no weights, so without the
// attribute the result is empty and geometry refuses it.
SmallInts kernel_of(const Node& n, const DimVec* w, size_t nsp) {
  if (n.has("kernel_shape")) return n.small_ints("kernel_shape");
  SmallInts k;
  if (w)
    for (size_t i = 2; i < w->size(); ++i) k.push_back((*w)[i].off);
  return k;
}

// For ConvTranspose with output_shape: pads derived from the requested size.
void apply_output_shape(const Node& n, Geometry& g, std::span<const Dim> in_dims) {
  if (!n.has("output_shape")) return;
  SmallInts os = n.small_ints("output_shape");
  size_t off = 3 - size_t(g.nsp);
  bool upper = n.get_string("auto_pad", "NOTSET") == "SAME_UPPER";
  for (size_t i = 0; i < size_t(g.nsp) && i < os.size(); ++i) {
    size_t j = off + i;
    // On a symbolic axis the requested size cannot be turned into pads, so those from geometry
    // stay.
    if (!in_dims[i].is_const()) continue;
    int64_t eff = (g.k[j] - 1) * g.d[j] + 1;
    // The windows cover s * (in - 1) + op + eff outputs, and what exceeds the request is cut off
    // as padding. Input 4, stride 2 and kernel 3 cover 9, so a request for 8 leaves a total of 1.
    int64_t total = g.s[j] * (in_dims[i].off - 1) + g.op[j] + eff - os[i];
    if (total < 0) {  // a larger output than the windows cover: zeros at the end
      g.pb[j] = 0;
      // A negative end pad makes transpose_out_dim add outputs. In the example above, a request
      // for 10 gives -1, and the length is 6 + 3 + 1 = 10.
      g.pe[j] = total;
      continue;
    }
    g.pb[j] = upper ? total / 2 : total - total / 2;
    g.pe[j] = total - g.pb[j];
  }
}

Status conv_infer(InferCtx& c) {
  // Shapes and dtype are dereferenced below without another test, so this check has to come first.
  if (auto s = need_inputs(c, 2); !s) return s;
  const DimVec& x = *c.in[0]->shape;
  const DimVec& w = *c.in[1]->shape;
  bool transposed = c.node.op == "ConvTranspose";
  if (x.size() < 3 || w.size() != x.size()) return op_error(c.node, "input and weight ranks do not fit");
  // Kernel sizes and channel counts are read from the weight shape as plain numbers, which only
  // constant axes have.
  for (size_t i = 0; i < w.size(); ++i)
    if (!w[i].is_const()) return op_error(c.node, "weight shape is not known");
  if (*c.in[0]->dtype != DType::F32) return op_error(c.node, "expects f32");
  size_t nsp = x.size() - 2;
  auto kernel = kernel_of(c.node, &w, nsp);
  std::span<const Dim> in_sp(x.data() + 2, nsp);
  auto g = geometry(c.node, nsp, kernel, in_sp);
  if (!g) return g.take_error();
  int64_t group = c.node.get_int("group", 1);
  if (group < 1) return op_error(c.node, "group must be positive");
  // The kernels step through the weights by the geometry's kernel sizes, so a kernel_shape that
  // disagrees would read the wrong taps.
  for (size_t i = 0; i < nsp; ++i)
    if (kernel.size() != nsp || kernel[i] != w[2 + i].off) return op_error(c.node, "kernel_shape does not match the weights");
  // Conv weights start with output channels and then input channels per group. ConvTranspose
  // weights start with input channels and then output channels per group.
  int64_t out_ch = transposed ? w[1].off * group : w[0].off;
  if (out_ch % group != 0 || (x[1].is_const() && x[1].off % group != 0)) return op_error(c.node, "channels do not divide into groups");
  if (const Fact* b = c.input(2); b && (!b->shape || b->shape->size() != 1 || !(*b->shape)[0].is(out_ch)))
    return op_error(c.node, "bias does not match the output channels");
  DimVec out{x[0], Dim::of(transposed ? w[1].off * group : w[0].off)};
  if (x[1].is_const()) {
    // With group 2 and weights 8,3,..., Conv expects 6 input channels and gives 8, while
    // ConvTranspose expects 8 and gives 6. A symbolic channel count skips this check.
    int64_t expect = transposed ? w[0].off : w[1].off * group;
    if (x[1].off != expect) return op_error(c.node, fmt::format("input has {} channels, weights expect {}", x[1].off, expect));
  }
  // Has to precede the output lengths, which are computed from the pads it replaces. node_geometry
  // repeats the step so that evaluation uses the same windows.
  if (transposed) apply_output_shape(c.node, *g, in_sp);
  size_t off = 3 - nsp;
  for (size_t i = 0; i < nsp; ++i)
    out.push_back(transposed ? transpose_out_dim(x[2 + i], *g, off + i) : conv_out_dim(x[2 + i], *g, off + i, false));
  c.out[0] = Fact(DType::F32, out);
  return ok_status();
}

// Spreads the spatial axes over three slots, filling the leading ones with 1: a shape 1,32,50
// gives 1, 1, 50. The shape must have a rank of 2 to 5.
void sp3(const Shape& s, int64_t out[3]) {
  size_t nsp = s.rank() - 2;
  for (size_t i = 0; i < 3; ++i) out[i] = i < 3 - nsp ? 1 : s[2 + i - (3 - nsp)];
}

}  // namespace

// Rebuilds the window geometry from concrete shapes, following the same steps as conv_infer so
// that evaluation agrees with the inferred output size. conv_prepare calls it ahead of time for
// fixed shapes, and conv_eval calls it whenever no stored geometry fits.
Result<Geometry> node_geometry(const Node& n, const Shape& x, const Shape& w) {
  size_t nsp = x.rank() - 2;
  SmallInts kernel = n.small_ints("kernel_shape");
  if (kernel.empty())
    for (size_t i = 2; i < w.rank(); ++i) kernel.push_back(w[i]);
  std::array<Dim, kMaxRank> in;
  for (size_t i = 2; i < x.rank(); ++i) in[i - 2] = Dim::of(x[i]);
  auto g = geometry(n, nsp, kernel, std::span<const Dim>(in.data(), nsp));
  if (g && n.op == "ConvTranspose") apply_output_shape(n, *g, in);
  return g;
}

// Output positions o (0 <= o < out) whose input index o * stride + offset falls inside
// [0, in): the range [lo, hi).
struct ValidRange {
  int64_t lo, hi;
};
static ValidRange valid_outputs(int64_t offset, int64_t stride, int64_t in, int64_t out) {
  // The division rounds up to the first output whose input index is not negative. For offset -1,
  // stride 2, input 5 and output 3, lo is (1 + 1) / 2 = 1, last is 5 and hi is min(3, 5 / 2 + 1) =
  // 3, so outputs 1 and 2 read inputs 1 and 3.
  const int64_t lo = offset >= 0 ? 0 : (-offset + stride - 1) / stride;
  const int64_t last = in - 1 - offset;  // largest o * stride that stays inside
  const int64_t hi = last < 0 ? 0 : std::min(out, last / stride + 1);
  // Capping lo at hi turns a tap that reaches no input into an empty range, so callers can use hi
  // - lo as a length and fill up to lo without passing the row's end.
  return {std::min(lo, hi), hi};
}

// One filter per channel: direct loops beat many one-row matrix products. Each output starts
// at the bias and takes the taps in kernel order, skipping those that fall into the padding.
static Status depthwise_forward(const Geometry& g, const Tensor& x, const float* w, const float* bias, Tensor& y,
                                const int64_t in[3], const int64_t out[3], int act, float alpha) {
  // Planes run over batch and channels together, and p % C finds the filter and bias of a plane.
  // This holds because the caller comes here only with one input and one output channel per group.
  int64_t planes = x.dim(0) * x.dim(1), C = x.dim(1), K = g.k[0] * g.k[1] * g.k[2];
  int64_t I = in[0] * in[1] * in[2], O = out[0] * out[1] * out[2];
  for (int64_t p = 0; p < planes; ++p) {
    const float* xp = x.f32() + p * I;
    const float* wp = w + (p % C) * K;
    float* yp = y.f32() + p * O;
    float b = bias ? bias[p % C] : 0.f;
    for (int64_t o0 = 0; o0 < out[0]; ++o0)
      for (int64_t o1 = 0; o1 < out[1]; ++o1) {
        float* yr = yp + (o0 * out[1] + o1) * out[2];
        std::fill_n(yr, out[2], b);
        const float* wk = wp;
        for (int64_t k0 = 0; k0 < g.k[0]; ++k0) {
          int64_t i0 = o0 * g.s[0] - g.pb[0] + k0 * g.d[0];
          // The weight pointer moves on in the loop header, so the continue below still steps over
          // the taps of a skipped row.
          for (int64_t k1 = 0; k1 < g.k[1]; ++k1, wk += g.k[2]) {
            int64_t i1 = o1 * g.s[1] - g.pb[1] + k1 * g.d[1];
            if (i0 < 0 || i0 >= in[0] || i1 < 0 || i1 >= in[1]) continue;
            const float* xr = xp + (i0 * in[1] + i1) * in[2];
            for (int64_t k2 = 0; k2 < g.k[2]; ++k2) {
              const int64_t offset = k2 * g.d[2] - g.pb[2];
              // Working out the reachable outputs once per tap keeps bounds tests out of the inner
              // loop.
              const ValidRange v = valid_outputs(offset, g.s[2], in[2], out[2]);
              const float wv = wk[k2];
              for (int64_t o2 = v.lo; o2 < v.hi; ++o2) yr[o2] += wv * xr[o2 * g.s[2] + offset];
            }
          }
        }
      }
    // Outputs are sums built up tap by tap, so the activation may run only after the whole plane
    // is complete.
    apply_activation_inplace(act, alpha, yp, size_t(O));
  }
  return ok_status();
}

// Sizes both convolution kernels work with: spatial extents in three slots, batch, channels per
// group, kernel and spatial element counts.
struct ConvSizes {
  // I, O and K count the elements of one plane or one kernel without channels. Cg and Mg are the
  // channels per group of the input and the output, for both directions of convolution.
  int64_t in[3], out[3];
  int64_t N, C, M, G, Cg, Mg, K, I, O;
  ConvSizes(const Node& node, const Geometry& g, const Tensor& x, const Tensor& y) {
    sp3(x.shape(), in);
    sp3(y.shape(), out);
    N = x.dim(0), C = x.dim(1), M = y.dim(1), G = node.get_int("group", 1);
    Cg = C / G, Mg = M / G, K = g.k[0] * g.k[1] * g.k[2];
    I = in[0] * in[1] * in[2], O = out[0] * out[1] * out[2];
  }
};

// Turns each group into one matrix product: weights of Mg rows by Cg * K columns times an unfolded
// input of Cg * K rows by O columns. Packed weights replace the plain product when they are given,
// and depthwise nodes that are not pointwise take their own path first.
Status conv_forward(const EvalCtx& c, const Geometry& g, const Tensor& x, const float* w, const float* bias, Tensor& y,
                    int act, float alpha, const std::vector<kernels::PackedMatrix>* packed) {
  const ConvSizes z(c.node, g, x, y);
  const auto &in = z.in, &out = z.out;
  const int64_t N = z.N, C = z.C, M = z.M, G = z.G, Cg = z.Cg, Mg = z.Mg, K = z.K, I = z.I, O = z.O;
  // A single tap with stride 1 and no begin padding sees the input plane itself, so the unfolding
  // can be skipped. I == O also rules out end padding, which would add outputs.
  bool pointwise = K == 1 && g.s[0] == 1 && g.s[1] == 1 && g.s[2] == 1 && g.pb[0] == 0 && g.pb[1] == 0 &&
                   g.pb[2] == 0 && I == O;
  if (Cg == 1 && Mg == 1 && !pointwise) return depthwise_forward(g, x, w, bias, y, in, out, act, alpha);
  // Packed matrices are indexed by group, so a list of another length is ignored and the raw
  // weights are used.
  if (packed && int64_t(packed->size()) != G) packed = nullptr;
  // The size must stay within what conv_scratch reports for the node. With 2 channels per group, 3
  // taps and 10 outputs it is 60 floats.
  float* cols = pointwise ? nullptr : c.scratch_floats(size_t(Cg * K * O));
  for (int64_t n = 0; n < N; ++n)
    for (int64_t grp = 0; grp < G; ++grp) {
      const float* xg = x.f32() + (n * C + grp * Cg) * I;
      const float* src = xg;
      if (!pointwise) {
        // The input windows as columns: row (c, k) holds, for every output position, the
        // input value that tap k of channel c sees there (0 in the padding).
        float* col = cols;
        // The loop order c, k0, k1, k2 has to match the order of weights within a filter, because
        // row r of this matrix is multiplied by weight column r. This c is the channel and hides
        // the context c.
        for (int64_t c = 0; c < Cg; ++c)
          for (int64_t k0 = 0; k0 < g.k[0]; ++k0)
            for (int64_t k1 = 0; k1 < g.k[1]; ++k1)
              for (int64_t k2 = 0; k2 < g.k[2]; ++k2) {
                const float* xc = xg + c * I;
                const int64_t offset = k2 * g.d[2] - g.pb[2];
                const ValidRange v = valid_outputs(offset, g.s[2], in[2], out[2]);
                for (int64_t o0 = 0; o0 < out[0]; ++o0) {
                  int64_t i0 = o0 * g.s[0] - g.pb[0] + k0 * g.d[0];
                  // The header moves col on by a full output row, so rows that lie in the padding
                  // still take up their place in the matrix.
                  for (int64_t o1 = 0; o1 < out[1]; ++o1, col += out[2]) {
                    int64_t i1 = o1 * g.s[1] - g.pb[1] + k1 * g.d[1];
                    if (i0 < 0 || i0 >= in[0] || i1 < 0 || i1 >= in[1]) {
                      // Scratch memory is not cleared beforehand, so padding positions need
                      // explicit zeros. The fills before lo and from hi onwards do the same within
                      // a row.
                      std::fill_n(col, out[2], 0.f);
                      continue;
                    }
                    const float* xr = xc + (i0 * in[1] + i1) * in[2];
                    std::fill_n(col, v.lo, 0.f);
                    if (g.s[2] == 1) {
                      // With stride 1 the inputs a tap sees are contiguous, so the valid part is
                      // one block copy.
                      std::copy_n(xr + v.lo + offset, v.hi - v.lo, col + v.lo);
                    } else {
                      for (int64_t o2 = v.lo; o2 < v.hi; ++o2) col[o2] = xr[o2 * g.s[2] + offset];
                    }
                    std::fill(col + v.hi, col + out[2], 0.f);
                  }
                }
              }
        src = cols;
      }
      float* yg = y.f32() + (n * M + grp * Mg) * O;
      if (packed) {
        // Bias included in the packed weights.
        kernels::matmul((*packed)[size_t(grp)], src, O, 1, O, yg, O, 1);
        apply_activation_inplace(act, alpha, yg, size_t(Mg * O));
        continue;
      }
      // noalias lets Eigen write straight into y, which requires that y overlap neither the
      // weights nor src.
      Map(yg, Mg, O).noalias() = MapC(w + grp * Mg * Cg * K, Mg, Cg * K) * MapC(src, Cg * K, O);
      for (int64_t m = 0; m < Mg; ++m) {
        // The raw weights carry no bias, so it is added here, before the activation that must see
        // the complete sum.
        float b = bias ? bias[grp * Mg + m] : 0.f;
        float* row = yg + m * O;
        if (b != 0.f)
          for (int64_t o = 0; o < O; ++o) row[o] += b;
        apply_activation_inplace(act, alpha, row, size_t(O));
      }
    }
  return ok_status();
}

// Adds scale × src (one input plane, as seen by kernel tap k0, k1, k2) to the outputs of y that
// the tap reaches, input by input.
static inline void scatter_tap(const Geometry& g, const int64_t in[3], const int64_t out[3], int64_t k0, int64_t k1,
                               int64_t k2, const float* src, float scale, float* y) {
  const int64_t offset = k2 * g.d[2] - g.pb[2];
  for (int64_t i0 = 0; i0 < in[0]; ++i0) {
    // This is the window formula of a plain convolution with input and output exchanged. With
    // stride 2, begin pad 1 and dilation 1, input 0 reaches output -1 through tap 0, which is
    // dropped, and output 1 through tap 2.
    int64_t o0 = i0 * g.s[0] - g.pb[0] + k0 * g.d[0];
    if (o0 < 0 || o0 >= out[0]) continue;
    for (int64_t i1 = 0; i1 < in[1]; ++i1) {
      int64_t o1 = i1 * g.s[1] - g.pb[1] + k1 * g.d[1];
      if (o1 < 0 || o1 >= out[1]) continue;
      const float* sr = src + (i0 * in[1] + i1) * in[2];
      float* yr = y + (o0 * out[1] + o1) * out[2];
      for (int64_t i2 = 0; i2 < in[2]; ++i2) {
        int64_t o2 = i2 * g.s[2] + offset;
        // Results are added to what y holds, so callers fill y with the bias before the first tap.
        if (o2 >= 0 && o2 < out[2]) yr[o2] += scale * sr[i2];
      }
    }
  }
}

// One filter per channel, transposed: every input value spreads over the outputs its taps
// reach. Each output starts at the bias and takes the products tap by tap, input by input,
// the order of the general kernel below.
static void depthwise_transpose_forward(const Geometry& g, const Tensor& x, const float* w, const float* bias,
                                        Tensor& y, const int64_t in[3], const int64_t out[3]) {
  const int64_t planes = x.dim(0) * x.dim(1), C = x.dim(1);
  const int64_t I = in[0] * in[1] * in[2], O = out[0] * out[1] * out[2];
  for (int64_t p = 0; p < planes; ++p) {
    const float* xp = x.f32() + p * I;
    // Filters lie one after another with K taps each, and wk then walks through them in the same
    // k0, k1, k2 order as the loops.
    const float* wk = w + (p % C) * g.k[0] * g.k[1] * g.k[2];
    float* yp = y.f32() + p * O;
    std::fill_n(yp, O, bias ? bias[p % C] : 0.f);
    for (int64_t k0 = 0; k0 < g.k[0]; ++k0)
      for (int64_t k1 = 0; k1 < g.k[1]; ++k1)
        for (int64_t k2 = 0; k2 < g.k[2]; ++k2, ++wk) scatter_tap(g, in, out, k0, k1, k2, xp, *wk, yp);
  }
}

Status conv_transpose_forward(const EvalCtx& c, const Geometry& g, const Tensor& x, const float* w, const float* bias,
                              Tensor& y) {
  const ConvSizes z(c.node, g, x, y);
  const auto &in = z.in, &out = z.out;
  const int64_t N = z.N, C = z.C, M = z.M, G = z.G, Cg = z.Cg, Mg = z.Mg, K = z.K, I = z.I, O = z.O;
  if (Cg == 1 && Mg == 1) {
    depthwise_transpose_forward(g, x, w, bias, y, in, out);
    return ok_status();
  }
  // Holds the products of one group and is overwritten for the next. conv_scratch reports the same
  // Mg * K * I.
  float* cols = c.scratch_floats(size_t(Mg * K * I));
  for (int64_t n = 0; n < N; ++n)
    for (int64_t grp = 0; grp < G; ++grp) {
      Map(cols, Mg * K, I).noalias() =
          MapC(w + grp * Cg * Mg * K, Cg, Mg * K).transpose() * MapC(x.f32() + (n * C + grp * Cg) * I, Cg, I);
      float* yg = y.f32() + (n * M + grp * Mg) * O;
      for (int64_t m = 0; m < Mg; ++m) {
        float* ym = yg + m * O;
        std::fill_n(ym, O, bias ? bias[grp * Mg + m] : 0.f);
        const float* col = cols + m * K * I;
        // The weights are already multiplied in, so each row is scattered with a scale of 1.
        for (int64_t k0 = 0; k0 < g.k[0]; ++k0)
          for (int64_t k1 = 0; k1 < g.k[1]; ++k1)
            for (int64_t k2 = 0; k2 < g.k[2]; ++k2, col += I) scatter_tap(g, in, out, k0, k1, k2, col, 1.f, ym);
      }
    }
  return ok_status();
}

namespace {

// What a convolution works out once: its attributes, its window geometry for the input shape
// of a plan with fixed shapes, and (plain convolutions that are not depthwise) its weights and
// bias packed for the matrix kernels, one matrix per group.
struct PreparedConv {
  int act = kActNone;
  float alpha = 0.01f;
  bool has_geometry = false;
  Shape x_shape;  // the input shape `geometry` holds for
  Geometry geometry;
  // Stays empty when nothing could be packed, and conv_eval then passes null so that conv_forward
  // reads the raw weights.
  std::vector<kernels::PackedMatrix> weights;
};

// Returns null unless the weights are a constant f32 tensor with spatial axes. Evaluation then
// reads attributes and geometry from the node on every run.
std::shared_ptr<const void> conv_prepare(const Node& n, std::span<const Fact* const> in) {
  const Tensor* w = in.size() > 1 && in[1] ? in[1]->konst.get() : nullptr;
  if (!w || w->dtype() != DType::F32 || w->rank() < 3) return nullptr;
  auto prep = std::make_shared<PreparedConv>();
  prep->act = int(n.get_int("nv_activation", kActNone));
  prep->alpha = n.get_float("nv_alpha", 0.01f);
  const Fact* x = in[0];
  // Geometry can be stored only if every input axis is a number. A symbolic length may differ from
  // run to run and change the automatic padding.
  const bool fixed = x && x->shape && x->shape->size() == w->rank() &&
                     std::all_of(x->shape->begin(), x->shape->end(), [](const Dim& d) { return d.is_const(); });
  if (fixed) {
    prep->x_shape = concrete(*x->shape);
    // A failure is not reported here: has_geometry stays false, and conv_eval computes the
    // geometry again and returns the error.
    if (auto g = node_geometry(n, prep->x_shape, w->shape())) {
      prep->geometry = *g;
      prep->has_geometry = true;
    }
  }
  const Fact* bias_fact = in.size() > 2 ? in[2] : nullptr;
  const Tensor* bias = bias_fact ? bias_fact->konst.get() : nullptr;
  const int64_t G = std::max<int64_t>(1, n.get_int("group", 1)), M = w->dim(0), Cg = w->dim(1);
  // K is the number of taps of one filter. The lower bound of 1 avoids a division by zero when a
  // weight axis is empty.
  const int64_t K = int64_t(w->size()) / std::max<int64_t>(1, M * Cg), Mg = M / G;
  // The bias is packed together with the weights, so it must be absent or constant with one value
  // per output channel. Packing with a bias known only at run time would lose it, because the
  // packed path adds none.
  const bool bias_ok = !bias_fact || (bias && bias->dtype() == DType::F32 && int64_t(bias->size()) == M);
  // Depthwise weights are left out because depthwise_forward reads them unpacked. An uneven group
  // split would leave output channels uncovered.
  if (n.op == "Conv" && bias_ok && M % G == 0 && !(Cg == 1 && Mg == 1))
    for (int64_t grp = 0; grp < G; ++grp)
      prep->weights.push_back(kernels::pack(w->f32() + grp * Mg * Cg * K, Mg, Cg * K, Cg * K, 1,
                                            bias ? bias->f32() + grp * Mg : nullptr));
  return prep;
}

Status conv_eval(EvalCtx& c) {
  const Tensor& x = *c.in[0];
  const Tensor& w = *c.in[1];
  const auto* prep = static_cast<const PreparedConv*>(c.node.prepared.get());
  Geometry g;
  // The stored geometry is used only for exactly the shape it was made for; any other input shape
  // gets its own.
  if (prep && prep->has_geometry && x.shape() == prep->x_shape) {
    g = prep->geometry;
  } else {
    auto made = node_geometry(c.node, x.shape(), w.shape());
    if (!made) return made.take_error();
    g = *made;
  }
  const float* bias = c.input(2) ? c.input(2)->f32() : nullptr;
  if (c.node.op == "ConvTranspose") return conv_transpose_forward(c, g, x, w.f32(), bias, *c.out[0]);
  // The prepared values replace attribute lookups by name on each run. Without them the same
  // attributes and defaults are read from the node below.
  if (prep)
    return conv_forward(c, g, x, w.f32(), bias, *c.out[0], prep->act, prep->alpha,
                        prep->weights.empty() ? nullptr : &prep->weights);
  int act = int(c.node.get_int("nv_activation", kActNone));
  return conv_forward(c, g, x, w.f32(), bias, *c.out[0], act, c.node.get_float("nv_alpha", 0.01f), nullptr);
}

// Product of the axes after the first two: the taps of one filter for weights, the positions of
// one plane for inputs and outputs.
int64_t spatial(const Shape& s) {
  int64_t n = 1;
  for (size_t i = 2; i < s.rank(); ++i) n *= s[i];
  return n;
}

// Conv: the unfolded input of one group; ConvTranspose: the products before scattering.
size_t conv_scratch(const Node& n, std::span<const Shape> in, std::span<const Shape> out) {
  int64_t G = std::max<int64_t>(1, n.get_int("group", 1));
  int64_t K = spatial(in[1]);
  // A transposed convolution buffers products per output channel and input position, a plain one
  // windows per input channel and output position. The two formulas therefore swap input and
  // output.
  if (n.op == "ConvTranspose") return size_t(out[0][1] / G * K * spatial(in[0]));
  return size_t(in[0][1] / G * K * spatial(out[0]));
}

// ---- Pooling
Status pool_infer(InferCtx& c) {
  if (auto s = need_inputs(c, 1); !s) return s;
  if (c.node.out.size() > 1) return op_error(c.node, "the indices output is not supported");
  const DimVec& x = *c.in[0]->shape;
  if (x.size() < 3) return op_error(c.node, "input needs spatial axes");
  size_t nsp = x.size() - 2;
  DimVec out{x[0], x[1]};
  if (c.node.op == "GlobalAveragePool") {
    // The result is 1 along each spatial axis whatever the input length, so symbolic axes need no
    // geometry here.
    for (size_t i = 0; i < nsp; ++i) out.push_back(Dim::of(1));
  } else {
    // Pooling has no weights to take a kernel size from, so kernel_shape must be present.
    auto kernel = kernel_of(c.node, nullptr, nsp);
    auto g = geometry(c.node, nsp, kernel, std::span<const Dim>(x.data() + 2, nsp));
    if (!g) return g.take_error();
    bool ceil_mode = c.node.get_int("ceil_mode", 0) != 0;
    for (size_t i = 0; i < nsp; ++i) out.push_back(conv_out_dim(x[2 + i], *g, 3 - nsp + i, ceil_mode));
  }
  c.out[0] = Fact(*c.in[0]->dtype, out);
  return ok_status();
}

Status pool_eval(EvalCtx& c) {
  const Tensor& x = *c.in[0];
  Tensor& y = *c.out[0];
  int64_t in[3], out[3];
  sp3(x.shape(), in);
  sp3(y.shape(), out);
  int64_t planes = x.dim(0) * x.dim(1), I = in[0] * in[1] * in[2], O = out[0] * out[1] * out[2];
  if (c.node.op == "GlobalAveragePool") {
    for (int64_t p = 0; p < planes; ++p) {
      // The sum is kept in double because adding many floats in single precision would lose
      // low-order digits.
      double s = 0;
      for (int64_t i = 0; i < I; ++i) s += x.f32()[p * I + i];
      y.f32()[p] = float(s / double(I));
    }
    return ok_status();
  }
  size_t nsp = x.rank() - 2;
  SmallInts kernel = c.node.small_ints("kernel_shape");
  std::array<Dim, kMaxRank> in_dims;
  for (size_t i = 2; i < x.rank(); ++i) in_dims[i - 2] = Dim::of(x.dim(i));
  // Computed from the concrete input lengths, so automatic padding matches this run. The span
  // refers to in_dims, which stays alive throughout the call.
  auto gr = geometry(c.node, nsp, kernel, std::span<const Dim>(in_dims.data(), nsp));
  if (!gr) return gr.take_error();
  const Geometry& g = *gr;
  bool is_max = c.node.op == "MaxPool";
  bool include_pad = c.node.get_int("count_include_pad", 0) != 0;
  for (int64_t p = 0; p < planes; ++p) {
    const float* xp = x.f32() + p * I;
    float* yp = y.f32() + p * O;
    for (int64_t o0 = 0; o0 < out[0]; ++o0)
      for (int64_t o1 = 0; o1 < out[1]; ++o1)
        for (int64_t o2 = 0; o2 < out[2]; ++o2) {
          // Negative infinity is the neutral start for a maximum, so any larger input replaces it.
          // An average starts from 0.
          float acc = is_max ? -std::numeric_limits<float>::infinity() : 0.f;
          int64_t valid = 0, padded = 0;
          for (int64_t k0 = 0; k0 < g.k[0]; ++k0)
            for (int64_t k1 = 0; k1 < g.k[1]; ++k1)
              for (int64_t k2 = 0; k2 < g.k[2]; ++k2) {
                int64_t i0 = o0 * g.s[0] - g.pb[0] + k0 * g.d[0];
                int64_t i1 = o1 * g.s[1] - g.pb[1] + k1 * g.d[1];
                int64_t i2 = o2 * g.s[2] - g.pb[2] + k2 * g.d[2];
                // A window added by ceil_mode can reach past the end padding, and such taps count
                // neither as padded nor as valid. With input 4, kernel 3, stride 2 and no pads,
                // the second window covers 2, 3 and 4, so its average divides by 2.
                bool inside_pad = i0 >= -g.pb[0] && i0 < in[0] + g.pe[0] && i1 >= -g.pb[1] && i1 < in[1] + g.pe[1] &&
                                  i2 >= -g.pb[2] && i2 < in[2] + g.pe[2];
                if (inside_pad) ++padded;
                if (i0 < 0 || i0 >= in[0] || i1 < 0 || i1 >= in[1] || i2 < 0 || i2 >= in[2]) continue;
                float v = xp[(i0 * in[1] + i1) * in[2] + i2];
                ++valid;
                acc = is_max ? std::max(acc, v) : acc + v;
              }
          int64_t count = include_pad ? padded : valid;
          // A window without a single counted tap yields 0 instead of dividing by zero.
          yp[(o0 * out[1] + o1) * out[2] + o2] = is_max ? acc : (count ? acc / float(count) : 0.f);
        }
  }
  return ok_status();
}

}  // namespace

void register_conv_ops() {
  // Conv and ConvTranspose share their functions, which choose the direction by the node's op. A
  // change to any of them has to hold for both.
  register_op("Conv", {conv_infer, conv_eval, nullptr, conv_scratch, conv_prepare});
  register_op("ConvTranspose", {conv_infer, conv_eval, nullptr, conv_scratch, conv_prepare});
  register_op("MaxPool", {pool_infer, pool_eval});
  register_op("AveragePool", {pool_infer, pool_eval});
  // Shares the pooling functions too, but both branch off on its name before any window attribute
  // is read.
  register_op("GlobalAveragePool", {pool_infer, pool_eval});
}

}  // namespace nuvela::onnx
