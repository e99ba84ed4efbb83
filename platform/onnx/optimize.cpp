// Kernel preparation: matrix products with constant weights become packed linear layers (one
// contiguous weight row per output), and a following constant bias and activation are fused
// into linear layers and convolutions.
#include <algorithm>

#include "platform/onnx/analysis.h"
#include "platform/onnx/ops/op.h"

namespace nuvela::onnx {
namespace {

// Rewrites a typed graph in place so that fewer nodes are left to run. run() visits the nodes
// once; a matrix product or convolution first takes in a following bias, then a following
// activation, so three nodes can become one. The fusions share users, a table of readers by wire
// index built at the start, which stays usable because a fused node takes over its victim's output
// wire instead of making a new one. Emptied nodes keep their slot, and so the indices stay stable,
// until compact() is called at the end.
struct Optimizer {
  Graph& g;
  std::vector<std::vector<int>> users;

  bool is_output(int w) const { return std::find(g.outputs.begin(), g.outputs.end(), w) != g.outputs.end(); }

  // The one node reading `w`, when there is exactly one and w is not an output.
  int sole_user(int w) const {
    if (is_output(w) || users[size_t(w)].size() != 1) return -1;
    return users[size_t(w)][0];
  }

  const Tensor* konst(int w) const { return w < 0 ? nullptr : g.wires[size_t(w)].fact.konst.get(); }

  // Node `victim` is folded into `id`: id takes over victim's output.
  void absorb(int id, int victim) {
    Node& v = g.nodes[size_t(victim)];
    int out = v.out[0];
    g.nodes[size_t(id)].out[0] = out;
    g.wires[size_t(out)].producer = id;
    // The emptied output list marks the victim as dead, and run() skips it if its index comes
    // later.
    v.in.clear();
    v.out.clear();
  }

  // A constant that adds one value per index of `axis` of a value of rank `rank` (and is
  // length 1 elsewhere): returns the values, or nothing.
  const Tensor* per_axis_bias(int w, size_t rank, size_t axis, int64_t n) const {
    const Tensor* t = konst(w);
    if (!t || t->dtype() != DType::F32 || int64_t(t->size()) != n || t->rank() > rank) return nullptr;
    // Shapes are aligned at their last axis, as in ONNX broadcasting. With rank 4, axis 1 and n =
    // 8, a constant [8,1,1] has off = 1, so its axis 0 lands on axis 1 and fits; a plain [8] has
    // off = 3, lands on axis 3 and is turned down.
    size_t off = rank - t->rank();
    for (size_t i = 0; i < t->rank(); ++i)
      if (i + off != axis && t->dim(i) != 1) return nullptr;
    if (n > 1 && (axis < off || t->dim(axis - off) != n)) return nullptr;
    return t;
  }

  int add_const(const std::string& name, Tensor t) {
    int w = g.add_wire(name, Fact::of_const(std::make_shared<Tensor>(std::move(t))));
    // users is indexed by wire, so it has to grow with each wire added here.
    users.emplace_back();
    return w;
  }

  void fuse_bias(int id, size_t channel_axis, int64_t n, int bias_input) {
    int user = sole_user(g.nodes[size_t(id)].out[0]);
    if (user < 0 || g.nodes[size_t(user)].op != "Add") return;
    const Node& add = g.nodes[size_t(user)];
    int mine = g.nodes[size_t(id)].out[0];
    int other = add.in[0] == mine ? add.in[1] : add.in[0];
    size_t rank = g.wires[size_t(mine)].fact.shape->size();
    const Tensor* b = per_axis_bias(other, rank, channel_axis, n);
    // The Add must leave the shape as it is, since the fused node will write straight into the
    // Add's output wire.
    if (!b || !(*g.wires[size_t(add.out[0])].fact.shape == *g.wires[size_t(mine)].fact.shape)) return;
    Tensor sum(DType::F32, Shape{n});
    const Tensor* old = konst(g.nodes[size_t(id)].input(size_t(bias_input)));
    for (int64_t i = 0; i < n; ++i) sum.f32()[i] = b->f32()[b->size() == 1 ? 0 : i] + (old ? old->f32()[i] : 0.f);
    int w = add_const(g.nodes[size_t(id)].name + ".fused_bias", std::move(sum));
    Node& node = g.nodes[size_t(id)];
    if (node.in.size() <= size_t(bias_input)) node.in.resize(size_t(bias_input) + 1, -1);
    node.in[size_t(bias_input)] = w;
    absorb(id, user);
  }

  void fuse_activation(int id) {
    int user = sole_user(g.nodes[size_t(id)].out[0]);
    if (user < 0) return;
    const Node& act = g.nodes[size_t(user)];
    int kind = act.op == "Relu" ? kActRelu : act.op == "Sigmoid" ? kActSigmoid : act.op == "Tanh" ? kActTanh
             : act.op == "LeakyRelu" ? kActLeakyRelu : kActNone;
    if (kind == kActNone) return;
    Attr k;
    k.kind = Attr::Kind::Int;
    k.i = kind;
    Attr a;
    a.kind = Attr::Kind::Float;
    a.f = act.get_float("alpha", 0.01f);
    g.nodes[size_t(id)].attrs["nv_activation"] = k;
    g.nodes[size_t(id)].attrs["nv_alpha"] = a;
    absorb(id, user);
  }

  // MatMul(x, W[K,N]) or Gemm(x, W, c) with constant weights -> NvLinear(x, Wt[N,K], bias).
  void linear(int id) {
    Node& n = g.nodes[size_t(id)];
    const Tensor* w = konst(n.input(1));
    if (!w || w->rank() != 2 || w->dtype() != DType::F32) return;
    const Tensor* c = nullptr;
    bool trans_b = false;
    if (n.op == "Gemm") {
      // The attributes are dropped further down, so a Gemm that scales or transposes x stays a
      // Gemm. transB is different: packing can absorb it.
      if (n.get_int("transA", 0) != 0 || n.get_float("alpha", 1.f) != 1.f || n.get_float("beta", 1.f) != 1.f) return;
      trans_b = n.get_int("transB", 0) != 0;
      if (n.input(2) >= 0) {
        int64_t N = trans_b ? w->dim(0) : w->dim(1);
        c = per_axis_bias(n.in[2], 2, 1, N);
        if (!c) return;
      }
    }
    if (konst(n.input(0))) return;
    int64_t K = trans_b ? w->dim(1) : w->dim(0), N = trans_b ? w->dim(0) : w->dim(1);
    Tensor packed(DType::F32, Shape{N, K});
    // Output j finds its K weights in one row. For a MatMul with K = 2 and N = 3, the weight at k
    // = 0, j = 2 moves from index 0 * 3 + 2 = 2 to 2 * 2 + 0 = 4; with transB the rows already lie
    // that way.
    for (int64_t k = 0; k < K; ++k)
      for (int64_t j = 0; j < N; ++j) packed.f32()[j * K + k] = trans_b ? w->f32()[j * K + k] : w->f32()[k * N + j];
    int pw = add_const(n.name + ".packed_weight", std::move(packed));
    int bias = -1;
    if (c) {
      Tensor b(DType::F32, Shape{N});
      for (int64_t j = 0; j < N; ++j) b.f32()[j] = c->f32()[c->size() == 1 ? 0 : j];
      bias = add_const(n.name + ".bias", std::move(b));
    }
    Node& m = g.nodes[size_t(id)];
    m.op = "NvLinear";
    m.in = {m.in[0], pw, bias};
    m.attrs.clear();
    size_t rank = g.wires[size_t(m.out[0])].fact.shape->size();
    // The bias goes first because it is applied before the activation; an Add behind an activation
    // stays a node of its own.
    fuse_bias(id, rank - 1, N, 2);
    fuse_activation(id);
  }

  void conv(int id) {
    const Node& n = g.nodes[size_t(id)];
    if (!konst(n.input(1))) return;
    int64_t M = konst(n.in[1])->dim(0);
    fuse_bias(id, 1, M, 2);
    fuse_activation(id);
  }

  Status run() {
    users = g.consumers();
    size_t count = g.nodes.size();
    for (size_t id = 0; id < count; ++id) {
      const Node& n = g.nodes[id];
      if (n.out.empty()) continue;
      if (n.op == "MatMul" || n.op == "Gemm") linear(int(id));
      else if (n.op == "Conv") conv(int(id));
    }
    return g.compact();
  }
};

}  // namespace

Status optimize_graph(Graph& g) { return Optimizer{g, {}}.run(); }

}  // namespace nuvela::onnx
