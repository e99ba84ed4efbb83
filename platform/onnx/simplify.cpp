// Simplification: constants folded away, identities bypassed, batch normalisation folded into
// the convolution before it, dead nodes dropped.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/onnx/analysis.h"
#include "platform/onnx/ops/op.h"

namespace nuvela::onnx {
namespace {

bool is_output(const Graph& g, int w) { return std::find(g.outputs.begin(), g.outputs.end(), w) != g.outputs.end(); }

// The attribute wins over the second input. Without a known list from either, or with an entry not
// known to be 0, the answer is false and the node stays.
bool pads_nothing(const Graph& g, const Node& n) {
  std::optional<DimVec> pads;
  if (auto a = n.get_ints("pads")) pads = dims_of(Shape(*a));
  else if (n.input(1) >= 0) pads = g.wires[size_t(n.in[1])].fact.ints();
  if (!pads) return false;
  return std::all_of(pads->begin(), pads->end(), [](const Dim& d) { return d.is(0); });
}

// Rewrites node inputs only and leaves g.outputs alone, which is why callers skip wires that are
// graph outputs.
void replace_uses(Graph& g, int from, int to) {
  for (Node& n : g.nodes)
    for (int& w : n.in)
      if (w == from) w = to;
}

// Conv(x, W, B) -> BatchNormalization(scale, bias, mean, var): new W and B, one node.
void fold_batchnorm(Graph& g) {
  auto users = g.consumers();
  for (Node& bn : g.nodes) {
    if (bn.op != "BatchNormalization" || bn.in.size() < 5) continue;
    int x = bn.in[0];
    int conv_id = g.wires[size_t(x)].producer;
    if (conv_id < 0) continue;
    Node& conv = g.nodes[size_t(conv_id)];
    // Folding changes what the convolution emits, so this node must be its sole reader: a second
    // reader or a graph output would lose the unnormalised value.
    if (conv.op != "Conv" || users[size_t(x)].size() != 1 || is_output(g, x)) continue;
    const Fact& wf = g.wires[size_t(conv.in[1])].fact;
    bool consts = wf.konst != nullptr;
    for (size_t i = 1; i < 5; ++i) consts = consts && g.wires[size_t(bn.in[i])].fact.konst;
    if (conv.input(2) >= 0) consts = consts && g.wires[size_t(conv.in[2])].fact.konst;
    if (!consts) continue;
    const Tensor& W = *wf.konst;
    int64_t M = W.dim(0), per = int64_t(W.size()) / M;
    const float* sc = g.wires[size_t(bn.in[1])].fact.konst->f32();
    const float* bi = g.wires[size_t(bn.in[2])].fact.konst->f32();
    const float* mean = g.wires[size_t(bn.in[3])].fact.konst->f32();
    const float* var = g.wires[size_t(bn.in[4])].fact.konst->f32();
    float eps = bn.get_float("epsilon", 1e-5f);
    // Scaled in a copy on a new wire, so another node reading the same weight keeps its values.
    auto nw = std::make_shared<Tensor>(W.deep_copy());
    auto nb = std::make_shared<Tensor>(DType::F32, Shape{M});
    const float* ob = conv.input(2) >= 0 ? g.wires[size_t(conv.in[2])].fact.konst->f32() : nullptr;
    for (int64_t m = 0; m < M; ++m) {
      // ((Wx + b) - mean) * k + bias regroups to (W * k)x + (b - mean) * k + bias. With weight 2,
      // b 1, mean 3, k 2 and bias 0.5, the new weight is 4 and the new bias -3.5; x = 1 gives 0.5
      // either way.
      float k = sc[m] / std::sqrt(var[m] + eps);
      for (int64_t i = 0; i < per; ++i) nw->f32()[m * per + i] *= k;
      nb->f32()[m] = ((ob ? ob[m] : 0.f) - mean[m]) * k + bi[m];
    }
    int wn = g.add_wire(conv.name + ".folded_weight", Fact::of_const(nw));
    int bw = g.add_wire(conv.name + ".folded_bias", Fact::of_const(nb));
    Node& c2 = g.nodes[size_t(conv_id)];  // add_wire does not move nodes
    c2.in.resize(3);
    c2.in[1] = wn;
    c2.in[2] = bw;
    // Taking over the normalisation's output wire spares later readers any rewiring. The emptied
    // node keeps its slot, because producers are indices into g.nodes.
    c2.out[0] = bn.out[0];
    g.wires[size_t(bn.out[0])].producer = conv_id;
    bn.out.clear();
    bn.in.clear();
  }
}

}  // namespace

// Bypassing comes before folding so that an Identity between a convolution and its normalisation
// no longer hides the pair. The passes only detach nodes; compact() has to come last.
Status declutter_graph(Graph& g) {
  // Nodes whose outputs are all known values give way to those values.
  for (size_t id = 0; id < g.nodes.size(); ++id) {
    Node& n = g.nodes[id];
    // Without the check for outputs, a node that has none would pass as all constant.
    bool all = !n.out.empty() && !is_stateful(n);
    for (int w : n.out) all = all && g.wires[size_t(w)].fact.konst;
    if (all)
      for (int w : n.out) g.wires[size_t(w)].producer = -1;
  }
  for (Node& n : g.nodes) {
    if (n.op == "Pad" && !n.out.empty() && pads_nothing(g, n)) {
      // Padding by nothing (what the streaming form leaves of past-side padding).
      int out = n.out[0];
      if (!is_output(g, out)) replace_uses(g, out, n.in[0]);
      continue;
    }
    if (n.op != "Identity" || n.out.empty() || n.in.empty()) continue;
    int out = n.out[0];
    // A negative producer here marks an output already turned into a constant above; its readers
    // keep that wire.
    if (g.wires[size_t(out)].producer < 0 || is_output(g, out)) continue;
    replace_uses(g, out, n.in[0]);
  }
  fold_batchnorm(g);
  return g.compact();
}

}  // namespace nuvela::onnx
