#pragma once
// What a model may ask of the engine. A network file is outside data: every tensor it declares,
// every shape analysis derives from it and every buffer a plan would allocate is checked against
// these caps first, so a damaged or hostile file gets an error naming the value at fault instead
// of an allocation of any size. The compiled-in networks stay far below every cap.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/core/error.h"

namespace nuvela::onnx {

// Elements of one tensor (64 MiB of f32).
inline constexpr int64_t kMaxTensorElements = int64_t(1) << 24;
// Bytes of all buffers of one run state, and of all constants that simplification may fold.
inline constexpr int64_t kMaxRunBytes = int64_t(1) << 28;
inline constexpr int64_t kMaxFoldedBytes = int64_t(1) << 28;
// Nodes and values of one graph.
inline constexpr size_t kMaxNodes = 100000;
inline constexpr size_t kMaxWires = 400000;
// Integer values tracked for a shape-like tensor during analysis; longer ones stay unknown.
inline constexpr size_t kMaxTrackedInts = 64;
// Constant integer tensors read as such lists (shapes, pads, indices) at most this long.
inline constexpr size_t kMaxListedInts = 1024;

// The element count of a shape, or nullopt for a negative dimension or a count above the cap.
std::optional<int64_t> checked_elements(std::span<const int64_t> dims);
// The same as an error naming `what`, also for a rank above the engine's maximum.
Status check_dims(std::span<const int64_t> dims, const std::string& what);

}  // namespace nuvela::onnx
