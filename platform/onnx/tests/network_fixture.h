/*
 * Loads a recorded network and takes it through the engine's stages to a runnable plan. The
 * recorded input shapes, with the time axis replaced by the symbol S, become the input facts for
 * analysis; the typed and decluttered model then either is optimised for whole sequences or is
 * first pulsed to one frame per run. Both the fact setup and the streaming path look S up by name,
 * so they must agree on it. Each stage consumes the model before it, and the first error is passed
 * on.
 */
#pragma once
// The exported test networks with their PyTorch reference inputs and outputs.
#include <cstring>

#include "platform/onnx/tests/test_util.h"

namespace nuvela::onnx::test {

inline std::filesystem::path data_dir() { return std::filesystem::path(NUVELA_SOURCE_DIR) / "platform/onnx/tests/data"; }

struct Network {
  std::string name;
  std::vector<uint8_t> bytes;
  std::vector<Tensor> inputs;
  std::vector<Tensor> outputs;
  // The pointers refer to elements of inputs, so they hold only while this Network lives and that
  // vector is unchanged.
  std::vector<const Tensor*> input_ptrs() const {
    std::vector<const Tensor*> p;
    for (const auto& t : inputs) p.push_back(&t);
    return p;
  }
};

inline Network load_network(const std::string& name) {
  Network n;
  n.name = name;
  n.bytes = read_file(data_dir() / (name + ".onnx"));
  // Files are numbered from 0 and reading stops at the first gap: with 0, 1 and 3 present, two are
  // loaded. The number is also the model's input index in inference_model().
  for (int i = 0;; ++i) {
    auto p = data_dir() / (name + ".input_" + std::to_string(i) + ".pb");
    if (!std::filesystem::exists(p)) break;
    n.inputs.push_back(read_tensor(p));
  }
  for (int i = 0;; ++i) {
    auto p = data_dir() / (name + ".output_" + std::to_string(i) + ".pb");
    if (!std::filesystem::exists(p)) break;
    n.outputs.push_back(read_tensor(p));
  }
  return n;
}

// The axis of each input along which time runs: the one whose length is the frame count.
inline size_t time_axis_of(const Network& n, size_t input) {
  const std::string& name = n.name;
  if (name == "speaker_net" || name == "resnet_speaker") return 2;
  const Tensor& t = n.inputs[input];
  // The first axis of length 20 wins, so [1,20,64] gives 1, but a fixed axis of 20 ahead of time
  // would be taken instead. Recordings of networks not named above need 20 frames; otherwise axis
  // 0 is assumed.
  for (size_t a = 0; a < t.rank(); ++a)
    if (t.dim(a) == 20) return a;
  return 0;
}

// Input facts: the recorded shapes with the time axis made the symbol S.
inline Result<InferenceModel> inference_model(const Network& n) {
  auto model = OnnxLoader().with_ignore_output_shapes(true).model_for_bytes(n.bytes);
  if (!model) return model;
  Symbol s = model->symbol("S");
  // Facts must be set before analyse(), which derives the other shapes from them. A recorded
  // [1,20,80] is declared as [1,S,80].
  for (size_t i = 0; i < n.inputs.size(); ++i) {
    DimVec dims;
    for (size_t a = 0; a < n.inputs[i].rank(); ++a)
      dims.push_back(a == time_axis_of(n, i) ? Dim::symbol(s) : Dim::of(n.inputs[i].dim(a)));
    if (auto st = model->set_input_fact(i, Fact(DType::F32, dims)); !st) return st.take_error();
  }
  if (auto st = model->analyse(true); !st) return st.take_error();
  return model;
}

inline Result<TypedModel> typed_model(const Network& n, bool optimize) {
  auto model = inference_model(n);
  if (!model) return model.take_error();
  auto typed = std::move(model.value()).into_typed();
  if (!typed) return typed;
  auto decluttered = std::move(typed.value()).into_decluttered();
  // Without optimize the decluttered form is returned, which is the form streaming_plan() pulses;
  // optimisation there follows pulsing.
  if (!decluttered || !optimize) return decluttered;
  return std::move(decluttered.value()).into_optimized();
}

inline Result<std::shared_ptr<const RunnablePlan>> whole_sequence_plan(const Network& n) {
  auto typed = typed_model(n, true);
  if (!typed) return typed.take_error();
  return RunnablePlan::create(std::move(typed.value()));
}

// The streaming form with one frame per run; an error also when an output is delayed.
inline Result<std::shared_ptr<const RunnablePlan>> streaming_plan(const Network& n, bool optimize = true) {
  auto typed = typed_model(n, false);
  if (!typed) return typed.take_error();
  // Relies on inference_model() having created S; find() is dereferenced unchecked.
  Symbol s = *typed->symbols().find("S");
  auto pulsed = std::move(typed.value()).into_pulsed(s, 1);
  if (!pulsed) return pulsed.take_error();
  // Checks as many outputs as were recorded. With a delay, a run's output would not belong to the
  // frame just fed in.
  for (size_t i = 0; i < n.outputs.size(); ++i)
    if (pulsed->output_delay(i) != 0) return Error("delayed output");
  auto back = std::move(pulsed.value()).into_typed();
  if (!back) return back.take_error();
  if (optimize) {
    back = std::move(back.value()).into_optimized();
    if (!back) return back.take_error();
  }
  return RunnablePlan::create(std::move(back.value()));
}

// Frames [from, from+count) of a tensor along `axis`.
inline Tensor time_slice(const Tensor& t, size_t axis, int64_t from, int64_t count) {
  // Copies one contiguous block per index of the axes before `axis`. For [2,20,3], axis 1, from 5,
  // count 2, outer is 2 and inner 3: six floats are read at offset 15 and six at 75. The tensor
  // must hold f32, and from + count must not exceed the axis length.
  Shape s = t.shape();
  s[axis] = count;
  Tensor out(t.dtype(), s);
  int64_t outer = 1, inner = 1;
  for (size_t i = 0; i < axis; ++i) outer *= t.dim(i);
  for (size_t i = axis + 1; i < t.rank(); ++i) inner *= t.dim(i);
  for (int64_t o = 0; o < outer; ++o)
    std::memcpy(out.f32() + o * count * inner, t.f32() + (o * t.dim(axis) + from) * inner, size_t(count * inner) * 4);
  return out;
}

}  // namespace nuvela::onnx::test
