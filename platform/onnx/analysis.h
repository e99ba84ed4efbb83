#pragma once
// Internal passes over the graph shared by the model stages.
#include "platform/onnx/graph.h"

namespace nuvela::onnx {

// Recomputes the facts of every node output from the inputs' and constants' facts, folding
// nodes whose inputs are all known values. With keep_going a node that cannot be resolved
// leaves unknown outputs; otherwise its error is returned.
Status analyse_graph(Graph& g, bool keep_going);
// An error naming the first wire the outputs depend on whose type or shape is not known.
Status check_typed(const Graph& g);
// Every computed value's fact must be what its node's fact function gives for the node's inputs:
// kernels size nothing themselves and trust the buffers the plan hands them, so a shape that
// came from the file's declarations or from a pass and disagrees with the inputs is refused.
Status verify_facts(const Graph& g, const std::vector<int>& order);
// Simplification passes (constant folding, identities, BatchNormalization into Conv, dead nodes).
Status declutter_graph(Graph& g);
// Kernel preparation: packed linear weights, fused bias and activations.
Status optimize_graph(Graph& g);
// True for nodes that carry state between runs (never folded).
bool is_stateful(const Node& n);

}  // namespace nuvela::onnx
