#pragma once
// The ONNX inference engine.
//
// Set-up of a network, in order:
//   OnnxLoader().with_ignore_output_shapes(true).model_for_bytes(bytes)  -> InferenceModel
//   model.symbol("S")                           the time axis, from the model's symbol table
//   model.set_input_fact(i, Fact(DType::F32, {Dim::of(1), Dim::symbol(s), Dim::of(32)}))
//   model.set_input_names({...}); model.set_output_names({...})
//   model.analyse(true)                         types and shapes; carries on past unresolved nodes
//   std::move(model).into_typed()               -> TypedModel (every fact known)
//   std::move(typed).into_decluttered()         constant folding, dead nodes, BN into Conv
//   std::move(typed).into_pulsed(s, 1)          -> PulsedModel: one frame per run, state kept
//   std::move(pulsed).into_typed()              -> TypedModel again (all shapes concrete)
//   typed.add_reduce / add_const / add_mul      extra nodes; typed.set_output_names({...})
//   std::move(typed).into_optimized()           packed weights, fused bias and activation
//   RunnablePlan::create(std::move(typed))      nodes in evaluation order (a cycle is refused)
//   RunState state(plan); state.run(inputs)     outputs in state.output(i)
//
// Every step returns Result/Status; error messages name the node, value or operator at fault.
// Fact::to_string(&model.symbols()) prints a fact as "1,1,S,32,f32" for logs.
//
// A typed model that was not pulsed runs whole sequences: each run may have another length
// along the symbol; buffers are re-sized only when the input shapes change. A plan with fixed
// shapes (the streaming form) gets all its buffers when its RunState is made, so its runs
// allocate nothing. Inputs are passed by pointer (or as SharedTensor) and never copied; what the
// engine keeps between runs (convolution windows, recurrent state) it copies, so callers may
// rewrite their input tensors in place before the next run. Outputs stay valid until the next
// run of the same state and can be handed to another network's run as inputs.
//
// Tensor operations (tensor.h): Tensor::zeros, view_f32 / view_f32_mut (typed views, an error
// unless the tensor holds f32), deep_copy, permute (a copy), remove_axis (length 1 only),
// reshape (same element count); SharedTensor with shared_zeros and shared_tensor_view_mut.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/onnx/graph.h"
#include "platform/onnx/tensor.h"

namespace nuvela::onnx {

class TypedModel;
class PulsedModel;

class InferenceModel {
 public:
  // The symbol of that name in the model's table (added when absent, like "S" in a file that
  // names the time axis otherwise).
  Symbol symbol(const std::string& name) { return graph_.symbols.sym(name); }
  const SymbolTable& symbols() const { return graph_.symbols; }
  size_t input_count() const { return graph_.inputs.size(); }
  size_t output_count() const { return graph_.outputs.size(); }
  const Fact& input_fact(size_t i) const;
  const Fact& output_fact(size_t i) const;
  Status set_input_fact(size_t i, Fact fact);
  // Chooses the model's inputs (outputs) among its wires by name, in the given order.
  Status set_input_names(const std::vector<std::string>& names);
  Status set_output_names(const std::vector<std::string>& names);
  // Type and shape analysis. With keep_going, a node that cannot be resolved leaves its
  // outputs partly unknown and analysis continues; into_typed then reports what is missing.
  Status analyse(bool keep_going);
  Result<TypedModel> into_typed() &&;

  std::string describe() const;

 private:
  friend class OnnxLoader;
  Graph graph_;
  bool ignore_output_shapes_ = false;
};

class OnnxLoader {
 public:
  OnnxLoader& with_ignore_output_shapes(bool v) {
    ignore_output_shapes_ = v;
    return *this;
  }
  // Unreadable bytes, unsupported IR/opset, operators outside the engine's set and tensors of
  // unsupported types are errors naming what is wrong.
  Result<InferenceModel> model_for_bytes(std::span<const uint8_t> bytes) const;
  Result<InferenceModel> model_for_path(const std::filesystem::path& path) const;

 private:
  bool ignore_output_shapes_ = false;
};

enum class Reducer { Max, Sum };

class TypedModel {
 public:
  size_t input_count() const { return graph_.inputs.size(); }
  size_t output_count() const { return graph_.outputs.size(); }
  const Fact& input_fact(size_t i) const { return graph_.wires[size_t(graph_.inputs[i])].fact; }
  const Fact& output_fact(size_t i) const { return graph_.wires[size_t(graph_.outputs[i])].fact; }
  // Name of the wire of output i; the input of an added node is named this way.
  const std::string& output_name(size_t i) const { return graph_.wires[size_t(graph_.outputs[i])].name; }
  const SymbolTable& symbols() const { return graph_.symbols; }
  const Graph& graph() const { return graph_; }
  size_t node_count() const { return graph_.nodes.size(); }

  // Outputs by wire name or, failing that, by node name (the node's first output).
  Status set_output_names(const std::vector<std::string>& names);
  // Added nodes; each returns the name of its output, which is the node's name.
  // Reduction over the given axes keeping them with length 1.
  Result<std::string> add_reduce(const std::string& name, const std::string& input, Reducer reducer,
                                 std::vector<int64_t> axes);
  Result<std::string> add_const(const std::string& name, Tensor value);
  // Element-wise product with broadcasting.
  Result<std::string> add_mul(const std::string& name, const std::string& a, const std::string& b);

  // Simplification: constant folding, identities, BN folded into Conv, dead nodes removed.
  Result<TypedModel> into_decluttered() &&;
  // Streaming form along `axis_symbol` with `pulse` frames per run (only 1 is supported).
  Result<PulsedModel> into_pulsed(Symbol axis_symbol, int64_t pulse) &&;
  // Simplification and kernel preparation (packed weights, fused bias and activation).
  Result<TypedModel> into_optimized() &&;

  std::string describe() const;

 private:
  friend class InferenceModel;
  friend class PulsedModel;
  friend class RunnablePlan;
  Graph graph_;
  Status add_node(Node node);
};

class PulsedModel {
 public:
  // Frames by which streamed output i lags the whole-sequence output; always 0 once built,
  // since a model with any other delay is refused.
  int64_t output_delay(size_t i) const { return delays_[i]; }
  Result<TypedModel> into_typed() &&;

 private:
  friend class TypedModel;
  Graph graph_;
  std::vector<int64_t> delays_;
};

class RunnablePlan {
 public:
  static Result<std::shared_ptr<const RunnablePlan>> create(TypedModel model);
  const Graph& graph() const { return graph_; }
  const std::vector<int>& order() const { return order_; }

 private:
  Graph graph_;
  std::vector<int> order_;
};

class RunState {
 public:
  explicit RunState(std::shared_ptr<const RunnablePlan> plan);
  RunState(RunState&&) noexcept;
  RunState& operator=(RunState&&) noexcept;
  ~RunState();

  // Runs the plan on inputs in model input order. The tensors are read, never copied or kept.
  Status run(std::span<const Tensor* const> inputs);
  Status run(std::span<const SharedTensor> inputs);
  size_t output_count() const;
  // Valid until the next run.
  const Tensor& output(size_t i) const;
  // Forgets what earlier runs left (streaming state); the next run starts like the first.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads a serialized TensorProto (the node test data format).
Result<Tensor> tensor_from_proto_bytes(std::span<const uint8_t> bytes);

}  // namespace nuvela::onnx
