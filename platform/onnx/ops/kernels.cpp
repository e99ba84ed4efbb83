/*
 * Multiplies a packed weight matrix by a strided matrix, and applies sigmoid and tanh in place,
 * with a portable and an AVX2/FMA version of each. pack lays the weights out in panels of eight
 * rows; matmul then cuts the result into tiles, has a tile function sum each one into a local
 * buffer, and store_tile copies out the rows that exist. tiles() settles the instruction set for
 * products and activations alike, from the processor check and the forced_portable flag, so the
 * AVX2 functions must be reached only through that choice.
 */
#include "platform/onnx/ops/kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NV_KERNELS_X86 1
#endif

namespace nuvela::onnx::kernels {
namespace {

constexpr int64_t P = kPanelRows;

// One tile of the product: NP panels (NP * 8 rows) by NC columns, accumulated over every k,
// left in `out` as [NP][NC][8].
template <int NP, int NC>
void tile_portable(const float* w, int64_t panel_stride, int64_t K, const float* bias, const float* x, int64_t x_k,
                   int64_t x_o, float* out) {
  // The sums live in a local array and start from the bias, so Y is never read and K = 0 leaves
  // just the bias.
  float acc[NP][NC][P];
  for (int p = 0; p < NP; ++p)
    for (int c = 0; c < NC; ++c)
      for (int j = 0; j < P; ++j) acc[p][c][j] = bias[p * P + j];
  // k is the outer loop because a panel stores its eight weights for one k side by side: each
  // panel is then read front to back, and the NC columns share the same weights.
  for (int64_t k = 0; k < K; ++k) {
    float xv[NC];
    for (int c = 0; c < NC; ++c) xv[c] = x[k * x_k + c * x_o];
    for (int p = 0; p < NP; ++p) {
      const float* wk = w + p * panel_stride + k * P;
      for (int c = 0; c < NC; ++c)
        for (int j = 0; j < P; ++j) acc[p][c][j] += wk[j] * xv[c];
    }
  }
  std::memcpy(out, acc, sizeof acc);
}

#ifdef NV_KERNELS_X86
template <int NP, int NC>
__attribute__((target("avx2,fma"))) void tile_avx2(const float* w, int64_t panel_stride, int64_t K, const float* bias,
                                                   const float* x, int64_t x_k, int64_t x_o, float* out) {
  // The largest two-panel tile, 2 by 4, needs 8 accumulators, 2 weight registers and 1 broadcast
  // value: 11 of the 16 vector registers of x86-64.
  __m256 acc[NP][NC];
  for (int p = 0; p < NP; ++p) {
    // Aligned loads: the bias and weight buffers must start on a 32-byte boundary. Every offset
    // added to them is a multiple of 8 floats, which is 32 bytes, so the alignment of the start
    // carries over to each panel and k.
    const __m256 b = _mm256_load_ps(bias + p * P);
    for (int c = 0; c < NC; ++c) acc[p][c] = b;
  }
  for (int64_t k = 0; k < K; ++k) {
    __m256 wv[NP];
    for (int p = 0; p < NP; ++p) wv[p] = _mm256_load_ps(w + p * panel_stride + k * P);
    for (int c = 0; c < NC; ++c) {
      const __m256 xv = _mm256_broadcast_ss(x + k * x_k + c * x_o);
      // The fused step rounds once where a separate multiply and add round twice, so the last bits
      // can differ from tile_portable.
      for (int p = 0; p < NP; ++p) acc[p][c] = _mm256_fmadd_ps(wv[p], xv, acc[p][c]);
    }
  }
  for (int p = 0; p < NP; ++p)
    for (int c = 0; c < NC; ++c) _mm256_storeu_ps(out + (p * NC + c) * P, acc[p][c]);
}
#endif

using TileFn = void (*)(const float*, int64_t, int64_t, const float*, const float*, int64_t, int64_t, float*);

// The tile functions of one instruction set, by panels and columns.
struct TileSet {
  // The index is the base-2 logarithm of the panel count here, but the column count minus one in
  // the two arrays below; matmul relies on both.
  TileFn one_column[4];  // 1, 2, 4, 8 panels
  TileFn four_panel_pairs[4];  // 2 panels by 1, 2, 3, 4 columns
  TileFn four_single[4];       // 1 panel by 1, 2, 3, 4 columns
};

#define NV_TILE_SET(fn)                                                              \
  TileSet {                                                                          \
    {fn<1, 1>, fn<2, 1>, fn<4, 1>, fn<8, 1>}, {fn<2, 1>, fn<2, 2>, fn<2, 3>, fn<2, 4>}, \
        {fn<1, 1>, fn<1, 2>, fn<1, 3>, fn<1, 4>}                                     \
  }

const TileSet kPortable = NV_TILE_SET(tile_portable);
#ifdef NV_KERNELS_X86
const TileSet kAvx2 = NV_TILE_SET(tile_avx2);
#endif

bool cpu_has_avx2_fma() {
#ifdef NV_KERNELS_X86
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

std::atomic<bool> forced_portable{false};

const TileSet& tiles() {
#ifdef NV_KERNELS_X86
  // The processor is asked once, while the flag is read on every call, so force_portable takes
  // effect from the next product or activation.
  static const bool has_avx2 = cpu_has_avx2_fma();
  if (has_avx2 && !forced_portable.load(std::memory_order_relaxed)) return kAvx2;
#endif
  return kPortable;
}

// Writes a tile [np][nc][8] to Y from its first row and column, for the rows that exist.
void store_tile(const float* tile, int np, int nc, int64_t rows_left, float* y, int64_t y_r, int64_t y_o) {
  // rows_left falls by 8 per panel, so the last panel may be partial: with 13 rows the second
  // panel has 5 left, and its 3 padding rows are dropped instead of being written past the end of
  // Y.
  for (int p = 0; p < np && rows_left > 0; ++p, rows_left -= P) {
    for (int c = 0; c < nc; ++c) {
      const float* src = tile + (p * nc + c) * P;
      float* dst = y + c * y_o + p * P * y_r;
      // Only a full panel with adjacent output rows can be copied as one block; a stride or a
      // short panel goes element by element.
      if (y_r == 1 && rows_left >= P) {
        std::copy_n(src, P, dst);
      } else {
        const int64_t n = std::min<int64_t>(rows_left, P);
        for (int64_t j = 0; j < n; ++j) dst[j * y_r] = src[j];
      }
    }
  }
}

}  // namespace

PackedMatrix pack(const float* w, int64_t rows, int64_t cols, int64_t row_stride, int64_t col_stride,
                  const float* bias) {
  PackedMatrix m;
  m.rows = rows;
  m.cols = cols;
  const int64_t panels = m.panels();
  m.data.resize(DType::F32, Shape{panels, cols, P});
  // Rows that pad the last panel are never written by the loop below, so this is what makes them
  // zero; the same holds for the bias, which stays zero throughout when none is given.
  m.data.fill_zero();
  m.bias.resize(DType::F32, Shape{panels * P});
  m.bias.fill_zero();
  for (int64_t r = 0; r < rows; ++r) {
    // Row r goes to panel r / 8, lane r % 8. With 3 columns, row 10 starts at 1 * 3 * 8 + 2 = 26,
    // and its element k = 2 lands at 26 + 16 = 42.
    float* panel = m.data.f32() + (r / P) * cols * P + r % P;
    for (int64_t k = 0; k < cols; ++k) panel[k * P] = w[r * row_stride + k * col_stride];
    if (bias) m.bias.f32()[r] = bias[r];
  }
  return m;
}

void matmul(const PackedMatrix& w, const float* x, int64_t x_k, int64_t x_o, int64_t n, float* y, int64_t y_r,
            int64_t y_o) {
  // Fetched once, so a whole product uses a single instruction set. y must not overlap x, since
  // finished tiles are written while later ones still read x.
  const TileSet& t = tiles();
  const int64_t panels = w.panels(), K = w.cols, stride = K * P;
  const float* wd = w.data.f32();
  const float* bd = w.bias.f32();
  alignas(32) float tile[8 * 4 * P];
  if (n == 1) {
    // One column: as many panels at once as there are, for independent sums in flight.
    int64_t p = 0;
    // Takes the widest tile that fits and moves to narrower ones for the rest: 13 panels are done
    // as 8, 4 and 1.
    for (int idx = 3; idx >= 0; --idx) {
      const int np = 1 << idx;
      for (; p + np <= panels; p += np) {
        t.one_column[idx](wd + p * stride, stride, K, bd + p * P, x, x_k, x_o, tile);
        store_tile(tile, np, 1, w.rows - p * P, y + p * P * y_r, y_r, y_o);
      }
    }
    return;
  }
  // Panels go in pairs with a single one at the end if the count is odd, and columns in fours with
  // a shorter last tile: 5 panels by 7 columns gives panel groups of 2, 2, 1, each split into 4
  // and 3 columns.
  for (int64_t p = 0; p < panels;) {
    const int np = p + 2 <= panels ? 2 : 1;
    const TileFn* fns = np == 2 ? t.four_panel_pairs : t.four_single;
    for (int64_t o = 0; o < n;) {
      const int nc = int(std::min<int64_t>(4, n - o));
      fns[nc - 1](wd + p * stride, stride, K, bd + p * P, x + o * x_o, x_k, x_o, tile);
      store_tile(tile, np, nc, w.rows - p * P, y + p * P * y_r + o * y_o, y_r, y_o);
      o += nc;
    }
    p += np;
  }
}

namespace {

void sigmoid_portable(float* x, size_t n) {
  for (size_t i = 0; i < n; ++i) x[i] = 1.f / (1.f + std::exp(-x[i]));
}

void tanh_portable(float* x, size_t n) {
  for (size_t i = 0; i < n; ++i) x[i] = std::tanh(x[i]);
}

#ifdef NV_KERNELS_X86
// e^x for x in [-88, 88] (clamped there): 2^n times a degree-6 polynomial on the remainder,
// within two units in the last place.
__attribute__((target("avx2,fma"))) inline __m256 exp_avx2(__m256 x) {
  // Operands in this order keep a NaN (the second operand wins when one is NaN).
  x = _mm256_min_ps(_mm256_set1_ps(88.3f), _mm256_max_ps(_mm256_set1_ps(-87.3f), x));
  // n is the nearest integer to x / ln 2, which leaves a remainder of at most about 0.35 for the
  // polynomial. For x = 1, 1.4427 rounds to n = 1 and r is about 0.3069.
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln 2 is subtracted in two parts: the first has few significant bits, so n times it is exact,
  // and the second supplies the small correction. A single rounded constant would lose accuracy in
  // r as n grows.
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.f)));
  // Builds 2^n by putting n + 127 in the exponent bits. The clamp keeps n within -126 to 127, so
  // the field stays within 1 to 254 and the scale is a normal, finite float; n = 1 gives 128 <<
  // 23, the bits of 2.0.
  const __m256i scale = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(scale));
}

__attribute__((target("avx2,fma"))) void sigmoid_avx2(float* x, size_t n) {
  size_t i = 0;
  const __m256 one = _mm256_set1_ps(1.f);
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256 e = exp_avx2(_mm256_sub_ps(_mm256_setzero_ps(), v));
    _mm256_storeu_ps(x + i, _mm256_div_ps(one, _mm256_add_ps(one, e)));
  }
  // The last n % 8 values go through std::exp, so equal inputs may differ in their last bits
  // depending on where they stand in the array.
  sigmoid_portable(x + i, n - i);
}

// Small arguments by an odd polynomial (no cancellation), the others as 1 - 2 / (e^2|x| + 1);
// the sign restored at the end.
__attribute__((target("avx2,fma"))) void tanh_avx2(float* x, size_t n) {
  size_t i = 0;
  const __m256 one = _mm256_set1_ps(1.f), two = _mm256_set1_ps(2.f);
  const __m256 sign_bit = _mm256_set1_ps(-0.f);
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256 a = _mm256_andnot_ps(sign_bit, v);
    const __m256 large = _mm256_sub_ps(one, _mm256_div_ps(two, _mm256_add_ps(exp_avx2(_mm256_add_ps(a, a)), one)));
    const __m256 z = _mm256_mul_ps(a, a);
    __m256 p = _mm256_set1_ps(-5.70498872745e-3f);
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(2.06390887954e-2f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-5.37397155531e-2f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(1.33314422036e-1f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-3.33332819422e-1f));
    const __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(p, z), a, a);
    // Both formulas are computed for all eight lanes and one is picked per lane. A NaN compares
    // false and takes the large branch, which passes it on.
    const __m256 t = _mm256_blendv_ps(large, small, _mm256_cmp_ps(a, _mm256_set1_ps(0.625f), _CMP_LT_OQ));
    // t is never negative for a number, so OR-ing in the sign bit of the input is enough; it also
    // keeps -0 as -0.
    _mm256_storeu_ps(x + i, _mm256_or_ps(t, _mm256_and_ps(v, sign_bit)));
  }
  tanh_portable(x + i, n - i);
}
#endif

bool use_avx2() {
#ifdef NV_KERNELS_X86
  // Comparing addresses reuses the decision of tiles(), so forcing the portable code switches the
  // activations along with the products.
  return &tiles() == &kAvx2;
#else
  return false;
#endif
}

}  // namespace

void sigmoid_inplace(float* x, size_t n) {
#ifdef NV_KERNELS_X86
  if (use_avx2()) return sigmoid_avx2(x, n);
#endif
  sigmoid_portable(x, n);
}

void tanh_inplace(float* x, size_t n) {
#ifdef NV_KERNELS_X86
  if (use_avx2()) return tanh_avx2(x, n);
#endif
  tanh_portable(x, n);
}

Isa active_isa() { return &tiles() == &kPortable ? Isa::Portable : Isa::Avx2Fma; }

void force_portable(bool on) { forced_portable.store(on, std::memory_order_relaxed); }

}  // namespace nuvela::onnx::kernels
