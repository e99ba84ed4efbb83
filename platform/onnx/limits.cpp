/*
 * Tests shapes against the engine's caps: checked_elements multiplies the axes up under the
 * element cap, and check_dims first looks at rank and single dimensions so that its error can say
 * which rule failed.
 */
#include "platform/onnx/limits.h"

#include <fmt/format.h>

#include "platform/onnx/tensor.h"

namespace nuvela::onnx {

std::optional<int64_t> checked_elements(std::span<const int64_t> dims) {
  int64_t n = 1;
  bool empty = false;
  for (int64_t d : dims) {
    if (d < 0 || d > kMaxTensorElements) return std::nullopt;
    if (d == 0) empty = true;
    // Counted without the zero-length axes, so that [0, 2^40] is refused like [2^40].
    n *= std::max<int64_t>(d, 1);
    // Testing after each axis keeps the product from overflowing: both factors are at most 2^24,
    // so it stays within 2^48.
    if (n > kMaxTensorElements) return std::nullopt;
  }
  return empty ? 0 : n;
}

Status check_dims(std::span<const int64_t> dims, const std::string& what) {
  if (dims.size() > kMaxRank) return Error(fmt::format("{} has {} axes, more than the {} the engine takes", what, dims.size(), kMaxRank));
  for (int64_t d : dims)
    if (d < 0 || d > kMaxTensorElements) return Error(fmt::format("{} has the invalid dimension {}", what, d));
  if (!checked_elements(dims))
    return Error(fmt::format("{} would hold more than {} elements", what, kMaxTensorElements));
  return ok_status();
}

}  // namespace nuvela::onnx
