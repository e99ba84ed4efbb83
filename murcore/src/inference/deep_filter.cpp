/*
 * Filters the lowest bins of a spectrum across time by complex multiply-add over a window of
 * spectra. SpectrumWindow keeps these in a ring, which fill must give at least one entry before
 * push or deep_filter uses it. deep_filter lays complex views over the tensors' own memory, clears
 * the target bins and adds one tap at a time. Unsuitable output or coefficient tensors give an
 * error, while unsuitable window entries end the process.
 */
#include "murcore/src/inference/deep_filter.h"

#include <algorithm>

#include <fmt/format.h>

#include "murcore/src/fatal.h"

namespace murcore {

using nuvela::Error;
using nuvela::Result;
using nuvela::Status;
using nuvela::onnx::ArrayView;
using nuvela::onnx::Shape;
using nuvela::onnx::Tensor;

namespace {

template <typename T, typename F>
Result<ComplexArray<T>> view_as_complex(F* data, size_t floats, const Shape& shape) {
  // Each complex value takes two floats: a shape of [1, 481] needs 962 of them.
  if (2 * size_t(shape.elements()) != floats)
    return Error(fmt::format("cannot view {} floats as {} complex values", floats, shape.to_string()));
  ComplexArray<T> view;
  // std::complex<float> is laid out as float[2], real part first.
  view.data = reinterpret_cast<T*>(data);
  view.shape = shape;
  view.strides = nuvela::onnx::strides_of(shape);
  return view;
}

}  // namespace

Result<ComplexArray<Complex>> complex_view(const ArrayView<float>& floats, const Shape& shape) {
  return view_as_complex<Complex>(floats.data, floats.size(), shape);
}

Result<ComplexArray<const Complex>> complex_view(const ArrayView<const float>& floats, const Shape& shape) {
  return view_as_complex<const Complex>(floats.data, floats.size(), shape);
}

void SpectrumWindow::fill(size_t count, const Tensor& value) {
  entries_.clear();
  entries_.reserve(count);
  // Each entry needs storage of its own, since push overwrites one in place and must leave the
  // others alone.
  for (size_t i = 0; i < count; ++i) entries_.push_back(value.deep_copy());
  front_ = 0;
}

void SpectrumWindow::push(const Tensor& newest) {
  if (entries_.empty()) fatal("spectrum window without entries");
  entries_[front_].assign(newest);
  // The slot just written becomes the newest. With 5 entries and front_ at 4, front_ wraps to 0
  // and index 4 then reads slot 4.
  front_ = (front_ + 1) % entries_.size();
}

Status deep_filter(const SpectrumWindow& window, const Tensor& coefs, uint64_t nb_df, uint64_t df_order,
                   uint64_t n_freqs, Tensor& out) {
  if (window.size() == 0 || window.back().rank() == 0) fatal("deep filter without a spectrum window");
  // Rows are n_freqs long, so a larger nb_df would run past the end of a row.
  if (nb_df > n_freqs) fatal("deep filter over more bins than the spectrum has");
  const int64_t ch = window.back().dim(0);

  auto out_floats = out.view_f32_mut();
  if (!out_floats) return out_floats.take_error();
  auto o = complex_view(*out_floats, Shape{ch, int64_t(n_freqs)});
  if (!o) return o.take_error();
  for (int64_t c = 0; c < ch; ++c) std::fill_n(o->row(size_t(c)).begin(), nb_df, Complex(0.0f, 0.0f));

  auto coef_floats = coefs.view_f32();
  if (!coef_floats) return coef_floats.take_error();
  auto k = complex_view(*coef_floats, Shape{ch, int64_t(nb_df), int64_t(df_order)});
  if (!k) return k.take_error();

  // If the window is longer than df_order, its newest entries go unused; if shorter, the last
  // coefficients do.
  const size_t taps = std::min<size_t>(df_order, window.size());
  for (size_t i = 0; i < taps; ++i) {
    auto x_floats = window[i].view_f32();
    if (!x_floats) fatal("spectrum window entry does not hold 32-bit floats");
    auto x = complex_view(*x_floats, Shape{window[i].dim(0), int64_t(n_freqs)});
    if (!x) fatal("spectrum window entry of another shape: " + x.error().message());
    const size_t channels = size_t(std::min(ch, window[i].dim(0)));
    for (size_t c = 0; c < channels; ++c) {
      const std::span<Complex> o_row = o->row(c);
      const std::span<const Complex> x_row = x->row(c);
      for (size_t f = 0; f < nb_df; ++f) o_row[f] += x_row[f] * k->at(c, f, i);
    }
  }
  return nuvela::ok_status();
}

}  // namespace murcore
