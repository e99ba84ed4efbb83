#include "platform/onnx/analysis.h"

#include <fmt/format.h>

#include "platform/onnx/ops/op.h"

namespace nuvela::onnx {

bool is_stateful(const Node& n) { return n.get_int("nv_carry_state", 0) != 0 || n.op.rfind("NvStream", 0) == 0; }

namespace {

// Evaluates a node whose inputs are all known values into constant outputs.
Status fold(Graph& g, const Node& n, const OpDef& def) {
  std::vector<Tensor> outs(n.out.size());
  std::vector<Tensor*> out_ptrs;
  for (size_t i = 0; i < n.out.size(); ++i) {
    const Fact& f = g.wires[size_t(n.out[i])].fact;
    outs[i].resize(*f.dtype, concrete(*f.shape));
    out_ptrs.push_back(&outs[i]);
  }
  std::vector<const Tensor*> ins;
  for (int w : n.in) ins.push_back(w < 0 ? nullptr : g.wires[size_t(w)].fact.konst.get());
  std::vector<float> scratch;
  EvalCtx ctx{n, ins, out_ptrs, nullptr, g.opset, &scratch};
  if (auto s = def.eval(ctx); !s) return s;
  for (size_t i = 0; i < n.out.size(); ++i) {
    g.wires[size_t(n.out[i])].fact = Fact::of_const(std::make_shared<Tensor>(std::move(outs[i])));
  }
  return ok_status();
}

bool foldable(const Graph& g, const Node& n) {
  if (is_stateful(n) || n.op == "Constant") return false;
  bool any = false;
  for (int w : n.in) {
    if (w < 0) continue;
    if (!g.wires[size_t(w)].fact.konst) return false;
    any = true;
  }
  if (!any && n.op != "ConstantOfShape") return false;
  for (int w : n.out) {
    const Fact& f = g.wires[size_t(w)].fact;
    if (!f.fully_known()) return false;
    for (const Dim& d : *f.shape)
      if (!d.is_const()) return false;
    // Large results (a weight-sized product) stay nodes; folding them buys nothing.
    if (product(*f.shape).off > (1 << 22)) return false;
  }
  return true;
}

}  // namespace

Status analyse_graph(Graph& g, bool keep_going) {
  auto ord = g.order(true);
  if (!ord) return ord.take_error();
  for (int id : *ord) {
    const Node& n = g.nodes[size_t(id)];
    const OpDef* def = find_op(n.op);
    if (!def) return Error(fmt::format("operator {} is not supported", n.op));
    std::vector<Fact> out(n.out.size());
    InferCtx ctx{n, {}, out, g.opset};
    for (int w : n.in) ctx.in.push_back(w < 0 ? nullptr : &g.wires[size_t(w)].fact);
    Status s = def->infer(ctx);
    if (!s) {
      if (!keep_going) return s;
      out.assign(n.out.size(), Fact());
    }
    for (size_t i = 0; i < n.out.size(); ++i) g.wires[size_t(n.out[i])].fact = std::move(out[i]);
    if (s && foldable(g, n))
      if (auto f = fold(g, n, *def); !f) {
        if (!keep_going) return f;
      }
  }
  // Declared output facts fill in what analysis left open (unless the loader ignores them).
  for (int w : g.outputs) {
    if (size_t(w) >= g.declared_outputs.size() || !g.declared_outputs[size_t(w)]) continue;
    Fact& f = g.wires[size_t(w)].fact;
    const Fact& d = *g.declared_outputs[size_t(w)];
    if (!f.dtype) f.dtype = d.dtype;
    if (!f.shape) f.shape = d.shape;
    else if (d.shape && d.shape->size() == f.shape->size())
      for (size_t i = 0; i < f.shape->size(); ++i)
        if (!(*f.shape)[i].known) (*f.shape)[i] = (*d.shape)[i];
  }
  return ok_status();
}

Status check_typed(const Graph& g) {
  auto ord = g.order();
  if (!ord) return ord.take_error();
  auto check = [&](int w) -> Status {
    const Wire& wire = g.wires[size_t(w)];
    if (!wire.fact.resolvable())
      return Error(fmt::format("the type and shape of \"{}\" could not be determined ({})", wire.name,
                               wire.fact.to_string(&g.symbols)));
    return ok_status();
  };
  for (int w : g.inputs)
    if (auto s = check(w); !s) return s;
  for (int id : *ord)
    for (int w : g.nodes[size_t(id)].out)
      if (auto s = check(w); !s) return s;
  for (int w : g.outputs)
    if (auto s = check(w); !s) return s;
  return ok_status();
}

}  // namespace nuvela::onnx
