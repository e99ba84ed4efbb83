#include "platform/onnx/analysis.h"

namespace nuvela::onnx {
Status optimize_graph(Graph& g) { return ok_status(); }
}  // namespace nuvela::onnx
