// An ONNX file as untrusted bytes, through every step the program takes: loading, analysis,
// typing, simplification, the streaming form (when the file has the time axis "S"),
// optimisation, planning and two runs on zero inputs.
#include <optional>
#include <vector>

#include "fuzz/harness.h"
#include "platform/onnx/limits.h"
#include "platform/onnx/model.h"

namespace onnx = nuvela::onnx;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nuvela::fuzz::quiet_logs();
  return 0;
}

namespace {

// Zero inputs for the plan, each symbol taken as one frame; nothing when a shape stays unknown
// or the inputs would be large.
std::optional<std::vector<onnx::Tensor>> zero_inputs(const onnx::Graph& g) {
  std::vector<onnx::Tensor> inputs;
  int64_t total = 0;
  for (int w : g.inputs) {
    const onnx::Fact& f = g.wires[size_t(w)].fact;
    if (!f.dtype || !f.shape) return std::nullopt;
    std::vector<int64_t> dims;
    for (const onnx::Dim& d : *f.shape) {
      if (!d.known) return std::nullopt;
      const int64_t v = d.sym >= 0 ? d.coef + d.off : d.off;
      if (v < 0 || v > 4096) return std::nullopt;
      dims.push_back(v);
    }
    auto t = onnx::Tensor::zeros(*f.dtype, dims);
    if (!t) return std::nullopt;
    total += int64_t(t->size());
    if (total > (1 << 20)) return std::nullopt;
    inputs.push_back(std::move(*t));
  }
  return inputs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto model = onnx::OnnxLoader{}.model_for_bytes(nuvela::fuzz::bytes(data, size));
  if (!model) return 0;
  const std::optional<onnx::Symbol> time_axis = model->symbols().find("S");
  (void)model->analyse(true);
  auto typed = std::move(*model).into_typed();
  if (!typed) return 0;
  auto decluttered = std::move(*typed).into_decluttered();
  if (!decluttered) return 0;
  onnx::TypedModel current = std::move(*decluttered);
  if (time_axis) {
    auto pulsed = std::move(current).into_pulsed(*time_axis, 1);
    if (!pulsed) return 0;
    auto streaming = std::move(*pulsed).into_typed();
    if (!streaming) return 0;
    current = std::move(*streaming);
  }
  auto optimized = std::move(current).into_optimized();
  if (!optimized) return 0;
  auto plan = onnx::RunnablePlan::create(std::move(*optimized));
  if (!plan) return 0;
  auto inputs = zero_inputs((*plan)->graph());
  if (!inputs) return 0;
  std::vector<const onnx::Tensor*> ptrs;
  for (const auto& t : *inputs) ptrs.push_back(&t);
  onnx::RunState state(*plan);
  for (int run = 0; run < 2; ++run) {
    if (!state.run(ptrs)) break;
    for (size_t i = 0; i < state.output_count(); ++i) (void)state.output(i).size();
  }
  return 0;
}
