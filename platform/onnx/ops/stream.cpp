// NvStreamWindow: the state of a convolution along time in the streaming form. Each run appends
// the new frame to the frames kept from earlier runs and hands the last `frames` frames on.
// The frames kept at the start hold the padding the whole-sequence graph had on the past side.
#include <cstring>

#include <fmt/format.h>

#include "platform/onnx/ops/op.h"

namespace nuvela::onnx {
namespace {

struct WindowState : OpState {
  int64_t outer = 0, inner = 0, kept = 0;
  std::vector<float> initial;  // one value per kept frame
  Tensor buffer;               // [outer, kept, inner]
  void reset() override {
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t k = 0; k < kept; ++k) std::fill_n(buffer.f32() + (o * kept + k) * inner, inner, initial[size_t(k)]);
  }
};

Status window_infer(InferCtx& c) {
  if (auto s = need_inputs(c, 1); !s) return s;
  auto axis = norm_axis(c.node.get_int("axis", 0), c.in[0]->shape->size());
  if (!axis) return op_error(c.node, "axis out of range");
  DimVec out = *c.in[0]->shape;
  out[*axis] = out[*axis] + Dim::of(c.node.get_int("frames", 1) - 1);
  c.out[0] = Fact(DType::F32, out);
  return ok_status();
}

std::unique_ptr<OpState> window_state(const Node& n, const std::vector<const Fact*>& in) {
  auto st = std::make_unique<WindowState>();
  const DimVec& d = *in[0]->shape;
  size_t axis = *norm_axis(n.get_int("axis", 0), d.size());
  st->outer = product(d, 0, axis).off;
  st->inner = product(d, axis + 1).off;
  st->kept = n.get_int("frames", 1) - 1;
  auto it = n.attrs.find("initial");
  if (it != n.attrs.end()) st->initial = it->second.floats;
  st->initial.resize(size_t(st->kept), 0.f);
  st->buffer.resize(DType::F32, Shape{st->outer, st->kept, st->inner});
  st->reset();
  return st;
}

Status window_eval(EvalCtx& c) {
  auto* st = static_cast<WindowState*>(c.state);
  const Tensor& x = *c.in[0];
  Tensor& y = *c.out[0];
  int64_t kept = st->kept, inner = st->inner, frames = kept + 1;
  int64_t new_frames = int64_t(x.size()) / std::max<int64_t>(1, st->outer * inner);
  if (new_frames != 1) return op_error(c.node, "expects one frame per run");
  for (int64_t o = 0; o < st->outer; ++o) {
    float* yo = y.f32() + o * frames * inner;
    float* bo = st->buffer.f32() + o * kept * inner;
    std::memcpy(yo, bo, size_t(kept * inner) * 4);
    std::memcpy(yo + kept * inner, x.f32() + o * inner, size_t(inner) * 4);
    std::memcpy(bo, yo + inner, size_t(kept * inner) * 4);
  }
  return ok_status();
}

}  // namespace

void register_stream_ops() { register_op("NvStreamWindow", {window_infer, window_eval, window_state}); }

}  // namespace nuvela::onnx
