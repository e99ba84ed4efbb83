#include "platform/onnx/model.h"
#include "platform/onnx/ops/op.h"

namespace nuvela::onnx {
void register_stream_ops() {}
Result<PulsedModel> TypedModel::into_pulsed(Symbol, int64_t) && { return Error("streaming form not available"); }
}  // namespace nuvela::onnx
