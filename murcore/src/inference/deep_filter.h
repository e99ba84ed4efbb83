#pragma once
// Complex views over the runtime's float tensors, the fixed-length spectrum windows, and the
// deep filter: a complex filter across consecutive noisy frames for the lowest bins.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "murcore/src/lib.h"
#include "platform/core/error.h"
#include "platform/onnx/tensor.h"

namespace murcore {

// Complex values over float memory holding (re, im) pairs, row-major with the given shape.
// T is Complex or const Complex.
template <typename T>
struct ComplexArray {
  T* data = nullptr;
  nuvela::onnx::Shape shape;
  nuvela::onnx::Shape strides;

  size_t size() const { return size_t(shape.elements()); }
  // Row `i` of the first axis: everything below it, contiguous.
  std::span<T> row(size_t i) const { return {data + i * strides[0], size_t(strides[0])}; }
  T& at(size_t i, size_t j) const { return data[i * strides[0] + j * strides[1]]; }
  T& at(size_t i, size_t j, size_t k) const { return data[i * strides[0] + j * strides[1] + k * strides[2]]; }
};

// Views the floats as complex values of `shape`; an error unless the shape holds exactly half
// as many values as the floats. The source's own shape is dropped; nothing is copied.
nuvela::Result<ComplexArray<Complex>> complex_view(const nuvela::onnx::ArrayView<float>& floats,
                                                   const nuvela::onnx::Shape& shape);
nuvela::Result<ComplexArray<const Complex>> complex_view(const nuvela::onnx::ArrayView<const float>& floats,
                                                         const nuvela::onnx::Shape& shape);

// A queue of spectra of one shape with a fixed number of entries, oldest first. Moving a new
// spectrum in drops the oldest and reuses its storage, so a frame allocates nothing.
class SpectrumWindow {
 public:
  // `count` copies of `value`.
  void fill(size_t count, const nuvela::onnx::Tensor& value);
  size_t size() const { return entries_.size(); }
  const nuvela::onnx::Tensor& operator[](size_t i) const { return entries_[(front_ + i) % entries_.size()]; }
  nuvela::onnx::Tensor& operator[](size_t i) { return entries_[(front_ + i) % entries_.size()]; }
  const nuvela::onnx::Tensor& back() const { return (*this)[size() - 1]; }
  // Drops the oldest entry and appends a copy of `newest`.
  void push(const nuvela::onnx::Tensor& newest);

 private:
  std::vector<nuvela::onnx::Tensor> entries_;
  size_t front_ = 0;
};

// Replaces bins 0 .. nb_df-1 of every channel of `out` ([channels, 1, 1, n_freqs, 2]) by
// the sum over taps i of window[i] x coefs[c, f, i], tap 0 taking the oldest spectrum.
// `coefs` is [channels, nb_df, df_order, 2]. Bins from nb_df on are left as they are.
nuvela::Status deep_filter(const SpectrumWindow& window, const nuvela::onnx::Tensor& coefs, uint64_t nb_df,
                           uint64_t df_order, uint64_t n_freqs, nuvela::onnx::Tensor& out);

}  // namespace murcore
