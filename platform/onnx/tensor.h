#pragma once
// Dense row-major tensors of the inference engine. A tensor owns its storage and keeps the
// capacity when it is resized, so run buffers can be reshaped without allocating once they are
// large enough. Shapes live inline (rank at most kMaxRank) so shape arithmetic allocates nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace nuvela::onnx {

enum class DType : uint8_t { F32, I64 };
const char* dtype_name(DType t);

inline constexpr size_t kMaxRank = 8;

class Shape {
 public:
  Shape() = default;
  Shape(std::initializer_list<int64_t> dims);
  explicit Shape(std::span<const int64_t> dims);
  size_t rank() const { return rank_; }
  int64_t operator[](size_t i) const { return d_[i]; }
  int64_t& operator[](size_t i) { return d_[i]; }
  int64_t elements() const;
  // Callers check ranks against kMaxRank first (facts are checked by analysis); past it an axis
  // is dropped rather than written beyond the inline storage.
  void push_back(int64_t d) {
    if (rank_ < kMaxRank) d_[rank_++] = d;
  }
  std::span<const int64_t> dims() const { return {d_.data(), rank_}; }
  bool operator==(const Shape& o) const;
  std::string to_string() const;

 private:
  std::array<int64_t, kMaxRank> d_{};
  size_t rank_ = 0;
};

// Row-major strides of a shape, in elements.
Shape strides_of(const Shape& shape);

// A typed n-dimensional view over a tensor's memory with the tensor's shape and row-major
// strides. T is const for read-only views.
template <typename T>
struct ArrayView {
  T* data = nullptr;
  Shape shape;
  Shape strides;
  size_t size() const { return size_t(shape.elements()); }
  T& operator[](size_t flat) const { return data[flat]; }
  std::span<T> span() const { return {data, size()}; }
};

class Tensor {
 public:
  Tensor() = default;
  Tensor(DType dtype, const Shape& shape) { resize(dtype, shape); }
  // A zero-filled tensor; fails for a rank above kMaxRank or a negative dimension.
  static Result<Tensor> zeros(DType dtype, std::span<const int64_t> shape);
  static Tensor from_f32(const Shape& shape, std::span<const float> values);
  static Tensor from_i64(const Shape& shape, std::span<const int64_t> values);
  static Tensor scalar_f32(float v) { return from_f32(Shape{}, {&v, 1}); }

  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  size_t rank() const { return shape_.rank(); }
  int64_t dim(size_t i) const { return shape_[i]; }
  size_t size() const { return size_; }

  // Changes type and shape; the contents are unspecified afterwards. Allocates only when the
  // new size exceeds the capacity.
  void resize(DType dtype, const Shape& shape);
  void fill_zero();

  template <typename T> T* data() { return reinterpret_cast<T*>(storage_.get()); }
  template <typename T> const T* data() const { return reinterpret_cast<const T*>(storage_.get()); }
  float* f32() { return data<float>(); }
  const float* f32() const { return data<float>(); }
  int64_t* i64() { return data<int64_t>(); }
  const int64_t* i64() const { return data<int64_t>(); }

  // Typed views; an error when the tensor does not hold 32-bit floats.
  Result<ArrayView<const float>> view_f32() const;
  Result<ArrayView<float>> view_f32_mut();

  Tensor deep_copy() const;
  // Copies type, shape and contents into this tensor, reusing its storage when large enough.
  void assign(const Tensor& other);
  // A copy with the axes in the given order (output axis i is input axis axes[i]).
  Result<Tensor> permute(std::span<const size_t> axes) const;
  // Drops an axis of length 1 in place; an error for any other length.
  Status remove_axis(size_t axis);
  // Same elements in the same order under a new shape of the same element count.
  Status reshape(std::span<const int64_t> shape);
  std::string describe() const;  // "f32 [1,2,3]"

 private:
  struct Free { void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t(64)); } };
  DType dtype_ = DType::F32;
  Shape shape_;
  size_t size_ = 0;
  size_t capacity_bytes_ = 0;
  std::unique_ptr<std::byte[], Free> storage_;
};

size_t dtype_size(DType t);

// Reference-counted tensors: a network input that the caller keeps and rewrites in place
// between runs, handed to the engine without a copy.
using SharedTensor = std::shared_ptr<Tensor>;
inline SharedTensor make_shared_tensor(Tensor t) { return std::make_shared<Tensor>(std::move(t)); }
Result<SharedTensor> shared_zeros(std::span<const int64_t> shape);
// A writable f32 view of the tensor a shared value holds, without a copy and without checking
// that the caller holds the only reference.
Result<ArrayView<float>> shared_tensor_view_mut(const SharedTensor& t);

}  // namespace nuvela::onnx
