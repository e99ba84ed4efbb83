// Damaged and hostile network files (the hand-made inputs of the fuzz corpus): each is refused
// with an error that names what is wrong, at whichever step finds it, and nothing on the way
// allocates beyond the engine's caps or crashes.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/onnx/limits.h"
#include "platform/onnx/model.h"
#include "platform/onnx/tests/test_util.h"

namespace nuvela::onnx {
namespace {

// Every step the program takes with a network, up to two runs on zero inputs; the first error.
Status prepare_and_run(const std::vector<uint8_t>& bytes) {
  auto model = OnnxLoader{}.model_for_bytes(bytes);
  if (!model) return model.take_error();
  const std::optional<Symbol> time_axis = model->symbols().find("S");
  if (auto s = model->analyse(true); !s) return s;
  auto typed = std::move(*model).into_typed();
  if (!typed) return typed.take_error();
  auto current = std::move(*typed).into_decluttered();
  if (!current) return current.take_error();
  if (time_axis) {
    auto pulsed = std::move(*current).into_pulsed(*time_axis, 1);
    if (!pulsed) return pulsed.take_error();
    current = std::move(*pulsed).into_typed();
    if (!current) return current.take_error();
  }
  auto optimized = std::move(*current).into_optimized();
  if (!optimized) return optimized.take_error();
  auto plan = RunnablePlan::create(std::move(*optimized));
  if (!plan) return plan.take_error();
  std::vector<Tensor> inputs;
  for (int w : (*plan)->graph().inputs) {
    std::vector<int64_t> dims;
    for (const Dim& d : *(*plan)->graph().wires[size_t(w)].fact.shape) dims.push_back(d.sym >= 0 ? d.coef + d.off : d.off);
    auto t = Tensor::zeros(*(*plan)->graph().wires[size_t(w)].fact.dtype, dims);
    if (!t) return t.take_error();
    inputs.push_back(std::move(*t));
  }
  std::vector<const Tensor*> ptrs;
  for (const Tensor& t : inputs) ptrs.push_back(&t);
  RunState state(*plan);
  for (int run = 0; run < 2; ++run)
    if (auto s = state.run(ptrs); !s) return s;
  return ok_status();
}

std::vector<uint8_t> reproducer(const std::string& name) {
  return test::read_file(std::filesystem::path(NUVELA_SOURCE_DIR) / "fuzz/corpus/onnx_model" / name);
}

TEST(HostileModels, AreRefusedWithAnErrorNamingTheFault) {
  const std::pair<const char*, const char*> cases[] = {
      {"wrap_tensor_elements.onnx", "invalid dimension"},
      {"claimed_size_without_data.onnx", "invalid dimension"},
      {"data_shorter_than_shape.onnx", "wrong data size"},
      {"rank9_input.onnx", "axes"},
      {"rank9_reshape.onnx", "axes"},
      {"rank10_unsqueeze.onnx", "axes"},
      {"negative_reshape.onnx", "Reshape"},
      {"huge_reshape.onnx", "Reshape"},
      {"negative_constant_of_shape.onnx", "negative"},
      {"huge_constant_of_shape.onnx", "elements"},
      {"huge_pads.onnx", "elements"},
      {"negative_pads.onnx", "Pad"},
      {"conv_huge_pads.onnx", "Conv"},
      {"conv_transpose_negative_output.onnx", "ConvTranspose"},
      {"declared_output_shape_lies.onnx", "Reshape"},
      {"node_without_outputs.onnx", "no outputs"},
      {"concat_chain_folding.onnx", "elements"},
      {"gather_out_of_range.onnx", "Gather"},
      {"gather_float_indices.onnx", "indices must be 64-bit integers"},
      {"gather_float_runtime_indices.onnx", "indices must be 64-bit integers"},
      {"gru_hidden_size_mismatch.onnx", "GRU"},
      {"matmul_inner_mismatch.onnx", "MatMul"},
  };
  for (const auto& [file, fragment] : cases) {
    const auto bytes = reproducer(file);
    ASSERT_FALSE(bytes.empty()) << file;
    const Status s = prepare_and_run(bytes);
    ASSERT_FALSE(s.ok()) << file;
    EXPECT_NE(s.error().chain().find(fragment), std::string::npos) << file << ": " << s.error().chain();
  }
}

TEST(HostileModels, SoundSmallNetworksStillRun) {
  // Pads of 2^40 at one end and -2^40 at the other cancel out: odd, but a valid network.
  // A declared output shape that analysis can derive is not used, right or wrong.
  for (const char* file : {"streaming_conv.onnx", "gru_streaming.onnx", "binary_broadcast.onnx", "pads_cancelling.onnx",
                           "declared_concat_shape.onnx", "declared_gemm_shape.onnx", "int64_overflow_folding.onnx",
                           "cast_huge_float.onnx"}) {
    const Status s = prepare_and_run(reproducer(file));
    EXPECT_TRUE(s.ok()) << file << ": " << (s.ok() ? "" : s.error().chain());
  }
}

TEST(ResourceCaps, ShapesAreCheckedBeforeAnythingIsAllocated) {
  EXPECT_EQ(checked_elements(std::vector<int64_t>{2, 3, 4}), 24);
  EXPECT_EQ(checked_elements(std::vector<int64_t>{0, kMaxTensorElements}), 0);
  EXPECT_FALSE(checked_elements(std::vector<int64_t>{0, kMaxTensorElements + 1}));
  EXPECT_FALSE(checked_elements(std::vector<int64_t>{int64_t(1) << 62, 4}));
  EXPECT_FALSE(checked_elements(std::vector<int64_t>{-1}));
  EXPECT_FALSE(check_dims(std::vector<int64_t>(kMaxRank + 1, 1), "x").ok());
  // Symbolic arithmetic that would overflow gives an unknown dimension, not a wrapped number.
  const Dim huge = Dim::of(INT64_MAX);
  EXPECT_FALSE((huge + Dim::of(1)).known);
  EXPECT_FALSE((huge * Dim::of(2)).known);
  EXPECT_FALSE((Dim{true, 0, INT64_MAX, 0}.bind(0, 3)).known);
  EXPECT_TRUE((Dim::of(6) * Dim::of(7)).is(42));
}

}  // namespace
}  // namespace nuvela::onnx
