// The ONNX project's node tests (Debian's libonnx-testdata) for every operator the engine
// supports: each case is a one-node model with inputs and expected outputs.
#include <algorithm>
#include <map>
#include <set>

#include <onnx/onnx_pb.h>

#include "platform/onnx/tests/test_util.h"

namespace nuvela::onnx {
namespace {

namespace fs = std::filesystem;

const std::set<std::string> kSupported = {
    "Add", "Sub", "Mul", "Div", "Cast", "Concat", "Constant", "ConstantOfShape", "Conv", "ConvTranspose", "GRU",
    "Gather", "MatMul", "Gemm", "Pad", "Relu", "LeakyRelu", "Sigmoid", "Tanh", "Softplus", "Reshape", "Shape",
    "Slice", "Squeeze", "Unsqueeze", "Transpose", "Split", "Identity", "Flatten", "BatchNormalization",
    "ReduceMean", "ReduceSum", "ReduceMax", "Sqrt", "Pow", "Exp", "Log", "Clip", "Softmax", "MaxPool",
    "AveragePool", "GlobalAveragePool"};

// Cases that use a feature the engine refuses at load on purpose, with the reason.
const std::map<std::string, std::string> kRefused = {
    {"test_batchnorm_epsilon_training_mode", "training mode"},
    {"test_batchnorm_example_training_mode", "training mode"},
    {"test_maxpool_with_argmax_2d_precomputed_pads", "indices output"},
    {"test_maxpool_with_argmax_2d_precomputed_strides", "indices output"},
    {"test_identity_opt", "optional values"},
    {"test_identity_sequence", "sequences"},
};

struct Case {
  std::string name;
  std::string op;
  bool types_supported;
};

bool supported_type(int t) { return t == ::onnx::TensorProto::FLOAT || t == ::onnx::TensorProto::INT64; }

std::optional<Case> describe_case(const fs::path& dir) {
  ::onnx::ModelProto m;
  auto bytes = test::read_file(dir / "model.onnx");
  if (!m.ParseFromArray(bytes.data(), int(bytes.size())) || m.graph().node_size() != 1) return std::nullopt;
  Case c{dir.filename().string(), m.graph().node(0).op_type(), true};
  for (const auto& v : m.graph().input()) c.types_supported = c.types_supported && v.type().has_tensor_type() && supported_type(v.type().tensor_type().elem_type());
  for (const auto& v : m.graph().output()) c.types_supported = c.types_supported && v.type().has_tensor_type() && supported_type(v.type().tensor_type().elem_type());
  return c;
}

std::string run_case(const fs::path& dir) {
  auto model = OnnxLoader().model_for_path(dir / "model.onnx");
  if (!model) return "load: " + model.error().chain();
  std::vector<Tensor> inputs;
  for (size_t i = 0; i < model->input_count(); ++i)
    inputs.push_back(test::read_tensor(dir / "test_data_set_0" / ("input_" + std::to_string(i) + ".pb")));
  // The engine plans static shapes: integer inputs (shapes, axes, pads) are given as facts
  // with their values, as a caller does for such tensors.
  for (size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i].dtype() == DType::I64)
      if (auto s = model->set_input_fact(i, Fact::of_const(std::make_shared<Tensor>(inputs[i].deep_copy()))); !s)
        return "fact: " + s.error().chain();
  if (auto s = model->analyse(false); !s) return "analyse: " + s.error().chain();
  auto typed = std::move(model.value()).into_typed();
  if (!typed) return "type: " + typed.error().chain();
  size_t n_in = typed->input_count(), n_out = typed->output_count();
  auto plan = RunnablePlan::create(std::move(typed.value()));
  if (!plan) return "plan: " + plan.error().chain();
  RunState state(plan.value());
  (void)n_in;
  std::vector<const Tensor*> ptrs;
  for (auto& t : inputs) ptrs.push_back(&t);
  if (auto s = state.run(ptrs); !s) return "run: " + s.error().chain();
  for (size_t i = 0; i < n_out; ++i) {
    Tensor want = test::read_tensor(dir / "test_data_set_0" / ("output_" + std::to_string(i) + ".pb"));
    std::string d = test::compare(state.output(i), want, 1e-4);
    if (!d.empty()) return "output " + std::to_string(i) + ": " + d;
  }
  return "";
}

TEST(NodeTests, EverySupportedOperatorPassesItsCases) {
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(NUVELA_ONNX_NODE_TESTS)) dirs.push_back(e.path());
  std::sort(dirs.begin(), dirs.end());
  std::set<std::string> ops_seen;
  int passed = 0;
  for (const auto& dir : dirs) {
    auto c = describe_case(dir);
    if (!c || !kSupported.count(c->op) || !c->types_supported) continue;
    if (kRefused.count(c->name)) {
      // Refused cases must fail at load or typing with a clear error, never run.
      auto model = OnnxLoader().model_for_path(dir / "model.onnx");
      bool refused = !model || !model->analyse(false).ok();
      EXPECT_TRUE(refused) << c->name << " should be refused (" << kRefused.at(c->name) << ")";
      continue;
    }
    std::string err = run_case(dir);
    EXPECT_EQ(err, "") << c->name;
    if (err.empty()) ++passed;
    ops_seen.insert(c->op);
  }
  // Cast's cases all convert between types the engine does not hold (double, float16,
  // strings); the exported networks' padding subgraphs exercise its f32/i64 form.
  EXPECT_EQ(ops_seen.size() + 1, kSupported.size()) << "every other supported operator has node tests";
  std::printf("node tests passed: %d\n", passed);
}

TEST(NodeTests, OperatorOutsideTheSetIsRefusedWithItsName) {
  auto model = OnnxLoader().model_for_path(fs::path(NUVELA_ONNX_NODE_TESTS) / "test_tan" / "model.onnx");
  ASSERT_FALSE(model.ok());
  EXPECT_NE(model.error().message().find("Tan"), std::string::npos) << model.error().message();
}

}  // namespace
}  // namespace nuvela::onnx
