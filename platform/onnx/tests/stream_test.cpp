// The streaming form: frame-by-frame runs of exported causal networks against whole-sequence
// runs, state carried between runs, refusals, added nodes.
#include "platform/onnx/tests/network_fixture.h"

namespace nuvela::onnx {
namespace {

// The time axis of each output: where the reference has the frame count.
size_t output_time_axis(const Tensor& t) {
  // The first axis of length 20 wins, so a feature axis of that length in front of the time axis
  // would be taken by mistake. For a shape [1, 1, 20, 32] the result is 2; with no such axis it is
  // 0.
  for (size_t a = 0; a < t.rank(); ++a)
    if (t.dim(a) == 20) return a;
  return 0;
}

class Streamed : public ::testing::TestWithParam<const char*> {};

TEST_P(Streamed, FrameByFrameEqualsTheWholeSequence) {
  test::Network net = test::load_network(GetParam());
  // The engine's own whole-sequence outputs.
  auto whole_plan = test::whole_sequence_plan(net);
  ASSERT_TRUE(whole_plan.ok()) << whole_plan.error().chain();
  RunState whole(whole_plan.value());
  ASSERT_TRUE(whole.run(net.input_ptrs()).ok());

  // Each form gets its own plan and state, so both start the sequence with empty memory.
  for (bool optimize : {false, true}) {
    auto plan = test::streaming_plan(net, optimize);
    ASSERT_TRUE(plan.ok()) << plan.error().chain();
    RunState state(plan.value());
    for (int64_t t = 0; t < 20; ++t) {
      std::vector<Tensor> frame;
      for (size_t i = 0; i < net.inputs.size(); ++i)
        frame.push_back(test::time_slice(net.inputs[i], test::time_axis_of(net, i), t, 1));
      // The pointers are taken only after all frames are in the vector, because a growing vector
      // moves its tensors and would leave earlier pointers dangling.
      std::vector<const Tensor*> ptrs;
      for (auto& f : frame) ptrs.push_back(&f);
      auto s = state.run(ptrs);
      ASSERT_TRUE(s.ok()) << s.error().chain();
      for (size_t o = 0; o < net.outputs.size(); ++o) {
        // The axis is looked up in the reference output, since a streamed output has one frame and
        // no axis of length 20 to find.
        size_t axis = output_time_axis(net.outputs[o]);
        Tensor want = test::time_slice(whole.output(o), axis, t, 1);
        // The engine is compared with itself more tightly, 1e-5 against 1e-4 for PyTorch, so an
        // error in the carried state is not hidden by ordinary differences between two
        // implementations.
        EXPECT_EQ(test::compare(state.output(o), want, 1e-5), "") << GetParam() << " output " << o << " frame " << t;
        EXPECT_EQ(test::compare(state.output(o), test::time_slice(net.outputs[o], axis, t, 1), 1e-4), "")
            << GetParam() << " against PyTorch, output " << o << " frame " << t;
      }
    }
  }
}

// Only networks that can run frame by frame are listed; those that cannot are covered by
// NetworksThatNeedTheWholeSequenceAreRefused.
INSTANTIATE_TEST_SUITE_P(Exported, Streamed,
                         ::testing::Values("audio_net", "enc", "erb_dec", "df_dec", "time_deconv", "conv_bn"));

TEST(Streamed, RunsWithTheSameFrameDifferAndResetStartsAfresh) {
  test::Network net = test::load_network("audio_net");
  auto plan = test::streaming_plan(net);
  ASSERT_TRUE(plan.ok()) << plan.error().chain();
  RunState state(plan.value());
  Tensor frame = test::time_slice(net.inputs[0], 2, 0, 1);
  const Tensor* in[] = {&frame};
  ASSERT_TRUE(state.run(in).ok());
  // A deep copy is needed because the next run writes its result into the same state.
  Tensor first = state.output(0).deep_copy();
  ASSERT_TRUE(state.run(in).ok());
  // Here the comparison must fail: the same frame gives another result once the state remembers
  // the first one.
  EXPECT_NE(test::compare(state.output(0), first, 1e-6), "") << "the network has memory";
  state.reset();
  ASSERT_TRUE(state.run(in).ok());
  // With tolerance 0 the values must be exactly equal, so reset has to bring back the initial
  // state completely.
  EXPECT_EQ(test::compare(state.output(0), first, 0), "");
}

TEST(Streamed, InputsRewrittenInPlaceAreNotKept) {
  // The caller reuses one buffer for every frame; the engine must have copied what it keeps.
  test::Network net = test::load_network("audio_net");
  auto plan = test::streaming_plan(net);
  ASSERT_TRUE(plan.ok());
  // Two states of one plan run side by side: a gets a new tensor for each frame and serves as the
  // reference, b gets the one shared buffer.
  RunState a(plan.value()), b(plan.value());
  auto shared = make_shared_tensor(test::time_slice(net.inputs[0], 2, 0, 1));
  for (int64_t t = 0; t < 5; ++t) {
    Tensor fresh = test::time_slice(net.inputs[0], 2, t, 1);
    shared->assign(fresh);
    const Tensor* in[] = {&fresh};
    ASSERT_TRUE(a.run(in).ok());
    SharedTensor sh[] = {shared};
    ASSERT_TRUE(b.run(sh).ok());
    // Overwriting before the comparison catches an output that still points at the input. History
    // that points at it shows up in the next frame, when b differs from a.
    std::fill_n(shared->f32(), shared->size(), 1234.f);  // scribble over the shared input
    EXPECT_EQ(test::compare(b.output(0), a.output(0), 0), "") << t;
  }
}

TEST(Streamed, NetworksThatNeedTheWholeSequenceAreRefused) {
  struct Case {
    const char* network;
    const char* why;
  } cases[] = {
      {"speaker_net", "delayed by 1 frames"},  // centred convolutions
      {"refuse_lookahead", "delayed by 1 frames"},
      {"refuse_time_mean", "reduces over the time axis"},
      {"refuse_time_stride", "strides along the time axis"},
      {"refuse_time_slice", "picks frames along the time axis"},
      {"refuse_time_norm", "normalises over the time axis"},
      {"refuse_time_concat", "concatenates along the time axis"},
  };
  for (const Case& c : cases) {
    test::Network net = test::load_network(c.network);
    auto typed = test::typed_model(net, false);
    std::string error;
    // A network may be refused at typing or on conversion to the streaming form; the test accepts
    // both and checks only the reason.
    if (!typed.ok()) {
      error = typed.error().chain();
    } else {
      // std::move is only a cast, so the symbol is looked up while the model is still whole,
      // before into_pulsed starts to consume it.
      auto pulsed = std::move(typed.value()).into_pulsed(*typed->symbols().find("S"), 1);
      ASSERT_FALSE(pulsed.ok()) << c.network;
      error = pulsed.error().message();
    }
    EXPECT_NE(error.find(c.why), std::string::npos) << c.network << ": " << error;
  }
}

TEST(Streamed, MaskReductionNodesWithOneAndTwoChannels) {
  // audio_net's batch axis plays the channel axis: mask [channels, 1, S, 32].
  test::Network net = test::load_network("audio_net");
  for (int64_t channels : {1, 2}) {
    for (Reducer reducer : {Reducer::Max, Reducer::Sum}) {
      auto model = OnnxLoader().with_ignore_output_shapes(true).model_for_bytes(net.bytes);
      ASSERT_TRUE(model.ok());
      Symbol s = model->symbol("S");
      ASSERT_TRUE(model->set_input_fact(0, Fact(DType::F32, {Dim::of(channels), Dim::of(1), Dim::symbol(s), Dim::of(32)})).ok());
      ASSERT_TRUE(model->set_input_names({"x"}).ok());
      ASSERT_TRUE(model->analyse(true).ok());
      auto typed = std::move(model.value()).into_typed();
      ASSERT_TRUE(typed.ok()) << typed.error().chain();
      auto pulsed = std::move(std::move(typed.value()).into_decluttered().value()).into_pulsed(s, 1);
      ASSERT_TRUE(pulsed.ok()) << pulsed.error().chain();
      auto t = std::move(pulsed.value()).into_typed();
      ASSERT_TRUE(t.ok());
      // The added nodes refer to values by name, so the mask's name is read from the model before
      // its outputs are changed.
      std::string mask = t->output_name(0);
      std::string out;
      if (reducer == Reducer::Max) {
        auto r = t->add_reduce("reduce_mask_max", mask, Reducer::Max, {0});
        ASSERT_TRUE(r.ok()) << r.error().message();
        out = *r;
      } else {
        // The sum is multiplied by 1 / channels, which makes it a mean: for two channels the
        // constant is 0.5. Its shape of all ones broadcasts over the mask.
        ASSERT_TRUE(t->add_reduce("reduce_mask_sum", mask, Reducer::Sum, {0}).ok());
        float inv = 1.f / float(channels);
        ASSERT_TRUE(t->add_const("ch", Tensor::from_f32(Shape{1, 1, 1, 1}, {&inv, 1})).ok());
        auto r = t->add_mul("reduce_mask_div_ch", "reduce_mask_sum", "ch");
        ASSERT_TRUE(r.ok());
        out = *r;
      }
      // The mask stays an output beside the reduced value, so the expected result can be computed
      // from the same run.
      ASSERT_TRUE(t->set_output_names({mask, out}).ok());
      // The second call happens only if the first one added the name, and then the repeated name
      // must be rejected.
      EXPECT_FALSE(t->add_const("ch2", Tensor()).ok() && t->add_const("ch2", Tensor()).ok()) << "names are unique";
      auto opt = std::move(t.value()).into_optimized();
      ASSERT_TRUE(opt.ok());
      auto plan = RunnablePlan::create(std::move(opt.value()));
      ASSERT_TRUE(plan.ok());
      RunState state(plan.value());
      Tensor x(DType::F32, Shape{channels, 1, 1, 32});
      // The index runs on across channels, so they differ: bin 0 is -3 in channel 0 and, from i =
      // 32, 4.2 in channel 1.
      for (size_t i = 0; i < x.size(); ++i) x.f32()[i] = float(i % 7) - 3.f + 0.1f * float(i);
      const Tensor* in[] = {&x};
      ASSERT_TRUE(state.run(in).ok());
      const Tensor& m = state.output(0);
      const Tensor& r = state.output(1);
      ASSERT_EQ(r.shape(), (Shape{1, 1, 1, 32}));
      for (int64_t f = 0; f < 32; ++f) {
        float want = reducer == Reducer::Max ? -1e30f : 0.f;
        for (int64_t c = 0; c < channels; ++c) {
          // The two middle axes have length 1, so a channel is 32 values in a row: channel 1, bin
          // 3 is element 35.
          float v = m.f32()[c * 32 + f];
          want = reducer == Reducer::Max ? std::max(want, v) : want + v / float(channels);
        }
        EXPECT_NEAR(r.f32()[f], want, 1e-6) << channels << " channels, bin " << f;
      }
    }
  }
}

TEST(Plan, CyclesAreRefused) {
  // The first node needs b and the second makes b from a, the output of the first, so neither can
  // run before the other. Wires and producers are linked by hand because no loader is involved.
  Graph g;
  int a = g.add_wire("a"), b = g.add_wire("b"), x = g.add_wire("x");
  g.inputs = {x};
  g.nodes.push_back(Node{"first", "Add", {x, b}, {a}, {}, nullptr});
  g.nodes.push_back(Node{"second", "Relu", {a}, {b}, {}, nullptr});
  g.wires[size_t(a)].producer = 0;
  g.wires[size_t(b)].producer = 1;
  g.outputs = {b};
  auto ord = g.order();
  ASSERT_FALSE(ord.ok());
  EXPECT_NE(ord.error().message().find("cycle"), std::string::npos);
}

}  // namespace
}  // namespace nuvela::onnx
