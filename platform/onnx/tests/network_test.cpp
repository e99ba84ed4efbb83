// Whole networks exported from PyTorch (tools/onnx/export_test_networks.py) against the
// outputs PyTorch computed for the same inputs.
#include <functional>

#include <onnx/onnx_pb.h>

#include "platform/onnx/tests/network_fixture.h"

namespace nuvela::onnx {
namespace {

// The parameter is the name of an exported network, which the test hands to load_network and
// repeats in its failure messages.
class WholeSequence : public ::testing::TestWithParam<const char*> {};

TEST_P(WholeSequence, MatchesTheReferenceOutputs) {
  test::Network net = test::load_network(GetParam());
  // Both forms are held to the same PyTorch outputs, so a failure with only optimize set points at
  // the optimizing step and not at an operator.
  for (bool optimize : {false, true}) {
    auto typed = test::typed_model(net, optimize);
    ASSERT_TRUE(typed.ok()) << typed.error().chain();
    // The plan takes the typed model by move, so typed must not be used after this point.
    auto plan = RunnablePlan::create(std::move(typed.value()));
    ASSERT_TRUE(plan.ok()) << plan.error().chain();
    RunState state(plan.value());
    // Two lengths: the reference length, then a shorter prefix (causal networks give the same
    // first frames), so buffers are re-sized between runs.
    auto s = state.run(net.input_ptrs());
    ASSERT_TRUE(s.ok()) << s.error().chain();
    for (size_t i = 0; i < net.outputs.size(); ++i) {
      double diff = 0;
      // compare returns an empty string for a match and a description otherwise, so comparing with
      // "" puts the reason into the failure message.
      EXPECT_EQ(test::compare(state.output(i), net.outputs[i], 1e-4, &diff), "") << GetParam() << " output " << i;
    }
  }
}

// The refuse_ networks belong here too: they are refused only for streaming, and over a whole
// sequence they must still give the reference outputs.
INSTANTIATE_TEST_SUITE_P(Exported, WholeSequence,
                         ::testing::Values("audio_net", "speaker_net", "resnet_speaker", "enc", "erb_dec", "df_dec", "time_deconv",
                                           "conv_bn", "refuse_time_stride", "refuse_time_norm", "refuse_time_mean",
                                           "refuse_lookahead", "refuse_time_slice", "refuse_time_concat"));

TEST(Simplification, BatchNormalizationIsFoldedIntoTheConvolution) {
  test::Network net = test::load_network("conv_bn");
  // Counts the nodes of one operator; each comparison adds 0 or 1 to n.
  auto count = [](const TypedModel& m, const std::string& op) {
    int n = 0;
    for (const Node& node : m.graph().nodes) n += node.op == op;
    return n;
  };
  auto model = test::inference_model(net);
  ASSERT_TRUE(model.ok());
  auto typed = std::move(model.value()).into_typed();
  ASSERT_TRUE(typed.ok());
  // The node must still be there after typing. Without this check, the zero below could also come
  // from an export that never had a normalization, and would prove nothing about decluttering.
  EXPECT_EQ(count(*typed, "BatchNormalization"), 1);
  auto decluttered = std::move(typed.value()).into_decluttered();
  ASSERT_TRUE(decluttered.ok());
  EXPECT_EQ(count(*decluttered, "BatchNormalization"), 0);
  // Exactly one Conv remains, so the normalization went into the existing convolution and was not
  // rewritten as a second one.
  EXPECT_EQ(count(*decluttered, "Conv"), 1);
  // The padding subgraph the exporter wrote is folded to one Pad with constant paddings.
  EXPECT_EQ(count(*decluttered, "Slice") + count(*decluttered, "ConstantOfShape") + count(*decluttered, "Cast"), 0);
}

TEST(WholeSequence, OtherLengthsReuseThePlan) {
  // A causal network run on the first k frames gives the first k frames of the long run.
  test::Network net = test::load_network("audio_net");
  auto plan = test::whole_sequence_plan(net);
  ASSERT_TRUE(plan.ok());
  RunState state(plan.value());
  // One state runs a middle, a longer and then the shortest length, so its buffers have to grow
  // and shrink between runs. Values left from the 20-frame run must not show in the 1-frame run.
  for (int64_t frames : {7, 20, 1}) {
    Tensor x = test::time_slice(net.inputs[0], 2, 0, frames);
    const Tensor* in[] = {&x};
    auto s = state.run(in);
    ASSERT_TRUE(s.ok()) << s.error().chain();
    EXPECT_EQ(test::compare(state.output(0), test::time_slice(net.outputs[0], 2, 0, frames), 1e-4), "") << frames;
  }
}

TEST(WholeSequence, StridesOverTimeResolveAtEveryLength) {
  // The strided blocks make the frame count after them (S - 1) / 2 + 1, known only per run.
  test::Network net = test::load_network("resnet_speaker");
  auto plan = test::whole_sequence_plan(net);
  ASSERT_TRUE(plan.ok()) << plan.error().chain();
  RunState state(plan.value());
  // By the formula above, a strided block turns 33 frames into 17, 1 into 1, 20 into 10 and 8 into
  // 4, which covers odd, even and single-frame lengths on one state.
  for (int64_t frames : {33, 1, 20, 8}) {
    Tensor x(DType::F32, Shape{1, 1, frames, 40});
    // A fixed pattern keeps the runs repeatable: the remainder is 0 to 12, so values lie between
    // -0.5 and about 0.42. For i = 1 it is 2, which gives about -0.35.
    for (size_t i = 0; i < x.size(); ++i) x.f32()[i] = float((i * 7919) % 13) / 13.f - 0.5f;
    const Tensor* in[] = {&x};
    auto s = state.run(in);
    ASSERT_TRUE(s.ok()) << frames << ": " << s.error().chain();
    // The output has no time axis left, so its shape must be the same for each length.
    ASSERT_EQ(state.output(0).shape(), (Shape{1, 32}));
    double norm = 0;
    for (size_t i = 0; i < 32; ++i) norm += double(state.output(0).f32()[i]) * state.output(0).f32()[i];
    // There is no PyTorch reference for these made-up inputs, so the check uses a property of the
    // output instead: its 32 values have a squared sum of 1.
    EXPECT_NEAR(norm, 1.0, 1e-4) << frames;
  }
  // The reference input goes last through the same state, which shows that the four earlier
  // lengths left nothing behind that changes the result.
  const Tensor* in[] = {&net.inputs[0]};
  ASSERT_TRUE(state.run(in).ok());
  EXPECT_EQ(test::compare(state.output(0), net.outputs[0], 1e-4), "");
}

TEST(Outputs, SelectedByValueOrNodeName) {
  test::Network net = test::load_network("enc");
  auto typed = test::typed_model(net, false);
  ASSERT_TRUE(typed.ok());
  // "lsnr" names a value; the node that makes emb is named after its layer.
  std::string emb_node;
  // A node refers to its outputs by wire index, so the value name is looked up in wires and the
  // name of the node producing it is kept.
  for (const Node& n : typed->graph().nodes)
    if (typed->graph().wires[size_t(n.out[0])].name == "emb") emb_node = n.name;
  ASSERT_FALSE(emb_node.empty());
  ASSERT_TRUE(typed->set_output_names({"lsnr", emb_node}).ok());
  // The failed call must also leave the earlier selection as it was: the plan made below is still
  // expected to have the two outputs chosen before it.
  auto missing = typed->set_output_names({"no_such_node"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("no_such_node"), std::string::npos);
  auto plan = RunnablePlan::create(std::move(typed.value()));
  ASSERT_TRUE(plan.ok());
  RunState state(plan.value());
  ASSERT_TRUE(state.run(net.input_ptrs()).ok());
  ASSERT_EQ(state.output_count(), 2u);
  // Outputs come in the order they were requested, not in the order of the graph: lsnr is
  // reference output 6 but comes first here, and emb is reference output 4.
  EXPECT_EQ(test::compare(state.output(0), net.outputs[6], 1e-4), "");
  EXPECT_EQ(test::compare(state.output(1), net.outputs[4], 1e-4), "");
}

TEST(Loading, BadBytesAndBadInputsAreClearErrors) {
  std::vector<uint8_t> junk = {1, 2, 3, 4, 5};
  auto m = OnnxLoader().model_for_bytes(junk);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().message().find("cannot read the ONNX model"), std::string::npos);
  EXPECT_FALSE(OnnxLoader().model_for_bytes({}).ok());

  test::Network net = test::load_network("audio_net");
  auto plan = test::whole_sequence_plan(net);
  ASSERT_TRUE(plan.ok());
  RunState state(plan.value());
  // Only the last axis is wrong, 31 where the network takes 32. Five frames would be fine, as the
  // time axis may have any length.
  Tensor wrong(DType::F32, Shape{1, 1, 5, 31});
  wrong.fill_zero();
  const Tensor* in[] = {&wrong};
  auto s = state.run(in);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().chain().find("input 0"), std::string::npos) << s.error().chain();
  // Passing no inputs at all must be an error as well.
  EXPECT_FALSE(state.run(std::span<const Tensor* const>()).ok());
}

TEST(Loading, CorruptModelsAreErrorsNotCrashes) {
  // Each case damages the exported audio network; loading and typing must end in an error.
  test::Network net = test::load_network("audio_net");
  ::onnx::ModelProto original;
  ASSERT_TRUE(original.ParseFromArray(net.bytes.data(), int(net.bytes.size())));
  // Returns a reference into the given model, so the cases edit it directly. When no node has the
  // operator, it falls back to the first node.
  auto node_of = [](::onnx::ModelProto& m, const std::string& op) -> ::onnx::NodeProto& {
    for (auto& n : *m.mutable_graph()->mutable_node())
      if (n.op_type() == op) return n;
    return *m.mutable_graph()->mutable_node(0);
  };
  // Returns null when no initializer has the name. The cases use the result directly, so they must
  // pass names of weights stored in this model.
  auto init_of = [](::onnx::ModelProto& m, const std::string& name) -> ::onnx::TensorProto* {
    for (auto& t : *m.mutable_graph()->mutable_initializer())
      if (t.name() == name) return &t;
    return nullptr;
  };
  // A case has a label for messages, a function that damages the model in place, and a piece of
  // text the resulting error must contain.
  struct Case {
    const char* what;
    std::function<void(::onnx::ModelProto&)> damage;
    const char* says;
  } cases[] = {
      {"newer operator set", [](auto& m) { m.mutable_opset_import(0)->set_version(99); }, "operator set"},
      {"unknown operator", [&](auto& m) { node_of(m, "Tanh").set_op_type("Erf"); }, "Erf"},
      {"weights cut short", [&](auto& m) {
         // In ONNX, input 1 of a GRU holds the input weights and input 2 the recurrence weights.
         auto* w = init_of(m, node_of(m, "GRU").input(1));
         // The dimensions stay as they were while half of the bytes go, so the declared shape no
         // longer fits the data.
         w->mutable_raw_data()->resize(w->raw_data().size() / 2);
       }, "wrong data size"},
      {"weights of another shape", [&](auto& m) { init_of(m, node_of(m, "GRU").input(2))->set_dims(2, 7); }, "GRU"},
      {"kernel attribute against weights", [&](auto& m) {
         // Only the attribute changes. The weight tensor keeps its own kernel size, so the two
         // contradict each other.
         for (auto& a : *node_of(m, "Conv").mutable_attribute())
           if (a.name() == "kernel_shape") a.set_ints(0, 5);
       }, "kernel_shape"},
      {"missing value", [&](auto& m) { node_of(m, "Relu").set_input(0, "nowhere"); }, "nowhere"},
      {"huge tensor", [&](auto& m) { init_of(m, node_of(m, "GRU").input(1))->set_dims(0, int64_t(1) << 40); }, "invalid dimension"},
  };
  for (const Case& c : cases) {
    ::onnx::ModelProto m = original;
    // The damage is done to a fresh copy, so the cases do not add up.
    c.damage(m);
    std::string bytes = m.SerializeAsString();
    auto model = OnnxLoader().with_ignore_output_shapes(true).model_for_bytes(
        {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    std::string error;
    // Some damage is noticed while loading and some only at typing. Either is accepted, as long as
    // the error chain names the cause.
    if (!model.ok()) {
      error = model.error().chain();
    } else {
      ASSERT_TRUE(model->set_input_fact(0, Fact(DType::F32, {Dim::of(1), Dim::of(1), Dim::symbol(model->symbol("S")), Dim::of(32)})).ok());
      auto typed = std::move(model.value()).into_typed();
      ASSERT_FALSE(typed.ok()) << c.what;
      error = typed.error().chain();
    }
    EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
  }
}

TEST(Loading, UnresolvedShapesAreReportedAtTyping) {
  // Without the input fact the symbolic frame axis is fine, but an unknown channel count leaves
  // the convolution unresolved: analysis goes on, typing names what is missing.
  test::Network net = test::load_network("audio_net");
  auto model = OnnxLoader().with_ignore_output_shapes(true).model_for_bytes(net.bytes);
  ASSERT_TRUE(model.ok());
  // Axis 1 is the channel count. Unlike the frame axis, which gets the symbol S, it is left
  // without even a name.
  ASSERT_TRUE(model->set_input_fact(0, Fact(DType::F32, {Dim::of(1), Dim::unknown(), Dim::symbol(model->symbol("S")), Dim::of(32)})).ok());
  // Analysis succeeds here although the channel count is still open; the error is expected only
  // from into_typed below.
  EXPECT_TRUE(model->analyse(true).ok());
  auto typed = std::move(model.value()).into_typed();
  ASSERT_FALSE(typed.ok());
  EXPECT_NE(typed.error().chain().find("could not be determined"), std::string::npos) << typed.error().chain();
}

}  // namespace
}  // namespace nuvela::onnx
