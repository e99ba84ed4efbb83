// Tensor operations the network runtime uses, and the promise that streamed runs allocate
// nothing once the plan and state exist.
#include "platform/core/testing/alloc_counter.h"
#include "platform/onnx/tests/network_fixture.h"

namespace nuvela::onnx {
namespace {

Tensor iota(const Shape& s) {
  Tensor t(DType::F32, s);
  for (size_t i = 0; i < t.size(); ++i) t.f32()[i] = float(i);
  return t;
}

TEST(Tensor, PermuteRemoveAxisReshape) {
  // [c=1, 1, nb=3, 2] permuted 0,3,1,2 -> [1, 2, 1, 3]: real parts, then imaginary parts.
  Tensor spec = iota(Shape{1, 1, 3, 2});
  size_t order[] = {0, 3, 1, 2};
  auto p = spec.permute(order);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->shape(), (Shape{1, 2, 1, 3}));
  std::vector<float> got(p->f32(), p->f32() + 6);
  EXPECT_EQ(got, (std::vector<float>{0, 2, 4, 1, 3, 5}));
  size_t bad[] = {0, 0, 1, 2};
  EXPECT_FALSE(spec.permute(bad).ok());

  Tensor m = iota(Shape{2, 1, 1, 4});
  ASSERT_TRUE(m.remove_axis(1).ok());
  ASSERT_TRUE(m.remove_axis(1).ok());
  EXPECT_EQ(m.shape(), (Shape{2, 4}));
  auto err = m.remove_axis(0);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().message().find("length 2"), std::string::npos);

  int64_t coefs[] = {1, 2, 2, 2};
  ASSERT_TRUE(m.reshape(coefs).ok());
  EXPECT_EQ(m.f32()[7], 7.f) << "element order kept";
  int64_t wrong[] = {3, 3};
  EXPECT_FALSE(m.reshape(wrong).ok());
}

TEST(Tensor, ZerosViewsAndSharedValues) {
  int64_t shape[] = {1, 1, 1, 481, 2};
  auto z = Tensor::zeros(DType::F32, shape);
  ASSERT_TRUE(z.ok());
  auto v = z->view_f32_mut();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->size(), 962u);
  EXPECT_EQ(v->strides, (Shape{962, 962, 962, 2, 1}));
  for (float x : v->span()) EXPECT_EQ(x, 0.f);
  int64_t negative[] = {2, -1};
  EXPECT_FALSE(Tensor::zeros(DType::F32, negative).ok());
  Tensor ints(DType::I64, Shape{2});
  EXPECT_FALSE(ints.view_f32().ok()) << "an i64 tensor has no f32 view";

  // A shared value written through its view is what a run reads: no copy in between.
  int64_t fshape[] = {1, 1, 1, 4};
  auto shared = shared_zeros(fshape);
  ASSERT_TRUE(shared.ok());
  SharedTensor second = *shared;
  auto w = shared_tensor_view_mut(*shared);
  ASSERT_TRUE(w.ok());
  (*w)[3] = 5.f;
  EXPECT_EQ(second->f32()[3], 5.f);
  EXPECT_EQ(second->f32(), (*shared)->f32());
}

TEST(RunState, StreamedRunsAllocateNothing) {
  for (const char* name : {"enc", "erb_dec", "df_dec"}) {
    test::Network net = test::load_network(name);
    auto plan = test::streaming_plan(net);
    ASSERT_TRUE(plan.ok());
    RunState state(plan.value());
    std::vector<Tensor> frame;
    for (size_t i = 0; i < net.inputs.size(); ++i) frame.push_back(test::time_slice(net.inputs[i], test::time_axis_of(net, i), 0, 1));
    std::vector<const Tensor*> ptrs;
    for (auto& f : frame) ptrs.push_back(&f);
    // From the very first run: the state was sized when it was made.
    const size_t before = nuvela::testing::allocations();
    Status s;
    for (int i = 0; i < 10 && s.ok(); ++i) s = state.run(ptrs);
    const size_t allocated = nuvela::testing::allocations() - before;
    ASSERT_TRUE(s.ok()) << name;
    EXPECT_EQ(allocated, 0u) << name;
  }
}

}  // namespace
}  // namespace nuvela::onnx
