/*
 * Implements inline shapes and the tensors that own aligned storage for them. Storage is obtained
 * in resize(), which the typed constructor, assign() and through them the factories and copies
 * rely on; remove_axis() and reshape() change only the shape over the same bytes. Functions taking
 * raw dimension lists check them and return errors, while those taking a Shape rely on the caller
 * for valid dimensions. Views point into the storage and do not keep it alive.
 */
#include "platform/onnx/tensor.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace nuvela::onnx {

// Whatever is not F32 counts as i64 here and in dtype_size(), so a new DType value needs both
// changed.
const char* dtype_name(DType t) { return t == DType::F32 ? "f32" : "i64"; }
size_t dtype_size(DType t) { return t == DType::F32 ? 4 : 8; }

Shape::Shape(std::initializer_list<int64_t> dims) {
  for (int64_t d : dims) push_back(d);
}
Shape::Shape(std::span<const int64_t> dims) {
  for (int64_t d : dims) push_back(d);
}
// Rank 0 gives 1, the element count of a scalar; a zero dimension gives 0.
int64_t Shape::elements() const {
  int64_t n = 1;
  for (size_t i = 0; i < rank_; ++i) n *= d_[i];
  return n;
}
bool Shape::operator==(const Shape& o) const {
  if (rank_ != o.rank_) return false;
  for (size_t i = 0; i < rank_; ++i)
    if (d_[i] != o.d_[i]) return false;
  return true;
}
std::string Shape::to_string() const { return fmt::format("[{}]", fmt::join(dims(), ",")); }

// Runs from the last axis back, each stride being the product of the dimensions after it: [2,3,4]
// gives [12,4,1].
Shape strides_of(const Shape& shape) {
  Shape s = shape;
  int64_t acc = 1;
  for (size_t i = shape.rank(); i-- > 0;) {
    s[i] = acc;
    acc *= shape[i];
  }
  return s;
}

void Tensor::resize(DType dtype, const Shape& shape) {
  dtype_ = dtype;
  shape_ = shape;
  size_ = size_t(shape.elements());
  // Never a null data pointer, even for empty tensors: memcpy and friends require one.
  size_t bytes = std::max<size_t>(size_ * dtype_size(dtype), 8);
  // Capacity is counted in bytes, so it carries over between types: after f32 [6], i64 [3] fits in
  // the same 24 bytes, while i64 [4] needs 32 and allocates. Old contents are not carried over.
  if (bytes > capacity_bytes_) {
    // The alignment must equal the one the Free deleter passes to operator delete[].
    storage_.reset(static_cast<std::byte*>(::operator new[](bytes, std::align_val_t(64))));
    capacity_bytes_ = bytes;
  }
}

// Zero bytes are the value 0 in both types. A default-constructed tensor has size 0 and null
// storage, hence the guard.
void Tensor::fill_zero() {
  if (size_) std::memset(storage_.get(), 0, size_ * dtype_size(dtype_));
}

Result<Tensor> Tensor::zeros(DType dtype, std::span<const int64_t> shape) {
  // Has to precede Shape(shape), which drops axes past kMaxRank without an error.
  if (shape.size() > kMaxRank) return Error(fmt::format("tensor rank {} exceeds {}", shape.size(), kMaxRank));
  for (int64_t d : shape)
    if (d < 0) return Error(fmt::format("negative dimension {} in a tensor shape", d));
  Tensor t(dtype, Shape(shape));
  t.fill_zero();
  return t;
}

// Copies as many values as the shape has elements, so the span must hold at least that many; its
// length is not compared.
Tensor Tensor::from_f32(const Shape& shape, std::span<const float> values) {
  Tensor t(DType::F32, shape);
  std::memcpy(t.f32(), values.data(), t.size() * 4);
  return t;
}
Tensor Tensor::from_i64(const Shape& shape, std::span<const int64_t> values) {
  Tensor t(DType::I64, shape);
  std::memcpy(t.i64(), values.data(), t.size() * 8);
  return t;
}

// The view copies the shape but points at the storage: a later reshape does not show in it, and a
// reallocation or the tensor's end leaves it dangling.
Result<ArrayView<const float>> Tensor::view_f32() const {
  if (dtype_ != DType::F32) return Error(fmt::format("tensor holds {}, not f32", dtype_name(dtype_)));
  return ArrayView<const float>{f32(), shape_, strides_of(shape_)};
}
Result<ArrayView<float>> Tensor::view_f32_mut() {
  if (dtype_ != DType::F32) return Error(fmt::format("tensor holds {}, not f32", dtype_name(dtype_)));
  return ArrayView<float>{f32(), shape_, strides_of(shape_)};
}

Tensor Tensor::deep_copy() const {
  Tensor t;
  t.assign(*this);
  return t;
}

void Tensor::assign(const Tensor& other) {
  // Copying onto itself would hand memcpy overlapping ranges.
  if (&other == this) return;
  resize(other.dtype_, other.shape_);
  if (size_) std::memcpy(storage_.get(), other.storage_.get(), size_ * dtype_size(dtype_));
}

// Walks the output in order and gathers each element from the input by stride. For [2,3] with axes
// {1,0} the output is [3,2], the source strides are [1,3] and the offsets read are 0, 3, 1, 4, 2,
// 5.
Result<Tensor> Tensor::permute(std::span<const size_t> axes) const {
  size_t r = rank();
  if (axes.size() != r) return Error(fmt::format("permutation of {} axes for a tensor of rank {}", axes.size(), r));
  std::array<bool, kMaxRank> seen{};
  Shape out_shape, in_strides = strides_of(shape_), src_strides;
  for (size_t i = 0; i < r; ++i) {
    // The range test must come first, as it guards the index into seen. With as many axes as the
    // rank and no repeats, each axis is used exactly once.
    if (axes[i] >= r || seen[axes[i]]) return Error("invalid axis permutation");
    seen[axes[i]] = true;
    out_shape.push_back(shape_[axes[i]]);
    src_strides.push_back(in_strides[axes[i]]);
  }
  Tensor out(dtype_, out_shape);
  size_t es = dtype_size(dtype_);
  std::array<int64_t, kMaxRank> idx{};
  const std::byte* src = storage_.get();
  std::byte* dst = out.storage_.get();
  for (size_t n = 0; n < size_; ++n) {
    int64_t off = 0;
    for (size_t i = 0; i < r; ++i) off += idx[i] * src_strides[i];
    std::memcpy(dst + n * es, src + off * es, es);
    // Counts up like an odometer: the last axis moves fastest, and an axis that reaches its length
    // returns to 0 and carries to the one before.
    for (size_t i = r; i-- > 0;) {
      if (++idx[i] < out_shape[i]) break;
      idx[i] = 0;
    }
  }
  return out;
}

Status Tensor::remove_axis(size_t axis) {
  if (axis >= rank()) return Error(fmt::format("axis {} out of range for a tensor of rank {}", axis, rank()));
  if (shape_[axis] != 1)
    return Error(fmt::format("cannot remove axis {} of length {}", axis, shape_[axis]));
  Shape s;
  for (size_t i = 0; i < rank(); ++i)
    if (i != axis) s.push_back(shape_[i]);
  // Dropping a length of 1 changes neither the element count nor the layout, so size_ and the data
  // stay as they are.
  shape_ = s;
  return ok_status();
}

Status Tensor::reshape(std::span<const int64_t> shape) {
  if (shape.size() > kMaxRank) return Error("reshape beyond the maximum rank");
  Shape s(shape);
  // Needed besides the count check: [-2,-3] multiplies to 6 and would pass for six elements. A -1
  // is refused too, not inferred.
  for (int64_t d : shape)
    if (d < 0) return Error("negative dimension in reshape");
  if (size_t(s.elements()) != size_)
    return Error(fmt::format("cannot reshape {} elements to {}", size_, s.to_string()));
  shape_ = s;
  return ok_status();
}

std::string Tensor::describe() const { return fmt::format("{} {}", dtype_name(dtype_), shape_.to_string()); }

Result<SharedTensor> shared_zeros(std::span<const int64_t> shape) {
  auto t = Tensor::zeros(DType::F32, shape);
  if (!t) return t.take_error();
  return make_shared_tensor(std::move(t.value()));
}

Result<ArrayView<float>> shared_tensor_view_mut(const SharedTensor& t) {
  // The view returned below holds no reference, so the caller must keep the shared tensor alive
  // while using it.
  if (!t) return Error("empty shared tensor");
  return t->view_f32_mut();
}

}  // namespace nuvela::onnx
