/*
 * Derives the type, shape and, where possible, the value of each wire in an ONNX graph, and turns
 * small nodes with known inputs into constants. Results are stored in the graph's wires, where the
 * nodes that follow read them as inputs, so the visiting order matters. Verification derives the
 * facts again from the stored ones and compares without changing the graph. A last check requires
 * the type and shape of the wires to be resolvable.
 */
#include "platform/onnx/analysis.h"

#include <fmt/format.h>

#include "platform/onnx/limits.h"
#include "platform/onnx/ops/op.h"

namespace nuvela::onnx {

// Searching backwards from position 0 can match at the start alone, so this is a prefix test.
// Stateful nodes are not folded, and verification checks them even if their outputs are constants.
bool is_stateful(const Node& n) { return n.get_int("nv_carry_state", 0) != 0 || n.op.rfind("NvStream", 0) == 0; }

namespace {

// Evaluates a node whose inputs are all known values into constant outputs.
Status fold(Graph& g, const Node& n, const OpDef& def) {
  std::vector<Tensor> outs(n.out.size());
  std::vector<Tensor*> out_ptrs;
  for (size_t i = 0; i < n.out.size(); ++i) {
    const Fact& f = g.wires[size_t(n.out[i])].fact;
    // Relies on foldable having accepted the node: type and shape are present and the dimensions
    // are plain numbers.
    outs[i].resize(*f.dtype, concrete(*f.shape));
    out_ptrs.push_back(&outs[i]);
  }
  std::vector<const Tensor*> ins;
  // A negative index stands for an input that was left out; the operator sees a null pointer in
  // its place.
  for (int w : n.in) ins.push_back(w < 0 ? nullptr : g.wires[size_t(w)].fact.konst.get());
  std::vector<float> scratch;
  EvalCtx ctx{n, ins, out_ptrs, nullptr, g.opset, &scratch};
  // Evaluation fills local tensors first, so a failure leaves the wires with the facts inferred
  // for them.
  if (auto s = def.eval(ctx); !s) return s;
  for (size_t i = 0; i < n.out.size(); ++i) {
    // Counted before the move on the next line, which takes the tensor away. The new constant lets
    // the nodes that read this wire fold in turn.
    g.folded_bytes += int64_t(outs[i].size() * dtype_size(outs[i].dtype()));
    g.wires[size_t(n.out[i])].fact = Fact::of_const(std::make_shared<Tensor>(std::move(outs[i])));
  }
  return ok_status();
}

// A fact that analysis derived: its rank, its known dimensions and its element count must be
// within what the engine takes, whatever the file said. Integer values tracked for shape-like
// tensors are bounded too (a chain of Concat nodes would otherwise double them at each step).
Status check_fact(Fact& f, const Node& n, const Wire& w) {
  // Too many tracked values are not an error: they are forgotten, and the type and shape remain.
  if (f.int_values && f.int_values->size() > kMaxTrackedInts) f.int_values.reset();
  if (!f.shape) return ok_status();
  const DimVec& dims = *f.shape;
  if (dims.size() > kMaxRank)
    return op_error(n, fmt::format("\"{}\" would have {} axes, more than the {} the engine takes", w.name, dims.size(), kMaxRank));
  std::vector<int64_t> known;
  for (const Dim& d : dims) {
    // Symbolic dimensions are left out of the product, so [N, 3, 224] is checked as 3 x 224 = 672
    // elements.
    if (!d.is_const()) continue;
    if (d.off < 0) return op_error(n, fmt::format("\"{}\" would have the negative dimension {}", w.name, d.off));
    known.push_back(d.off);
  }
  if (!checked_elements(known))
    return op_error(n, fmt::format("\"{}\" would hold more than {} elements", w.name, kMaxTensorElements));
  return ok_status();
}

bool foldable(const Graph& g, const Node& n) {
  if (is_stateful(n) || n.op == "Constant") return false;
  // Set once a present input is found. Without one, "all inputs are constant" would hold for a
  // node with no inputs at all, so ConstantOfShape is the sole operator let through in that case.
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
    // The dimensions must be plain numbers before their product can be read as an element count.
    // The limit is 4194304: a 2048 x 2048 result still folds, a 2048 x 2049 one does not.
    for (const Dim& d : *f.shape)
      if (!d.is_const()) return false;
    // Large results (a weight-sized product) stay nodes; folding them buys nothing.
    if (product(*f.shape).off > (1 << 22)) return false;
    // All folded constants together stay bounded as well.
    if (g.folded_bytes + product(*f.shape).off * int64_t(dtype_size(*f.dtype)) > kMaxFoldedBytes) return false;
  }
  return true;
}

}  // namespace

Status analyse_graph(Graph& g, bool keep_going) {
  if (g.nodes.size() > kMaxNodes) return Error(fmt::format("the graph has more than {} nodes", kMaxNodes));
  auto ord = g.order(true);
  if (!ord) return ord.take_error();
  for (int id : *ord) {
    const Node& n = g.nodes[size_t(id)];
    const OpDef* def = find_op(n.op);
    if (!def) return Error(fmt::format("operator {} is not supported", n.op));
    if (n.out.empty()) return op_error(n, "the node has no outputs");
    // Inference writes to local facts, which reach the graph after check_fact has accepted them.
    std::vector<Fact> out(n.out.size());
    InferCtx ctx{n, {}, out, g.opset};
    for (int w : n.in) ctx.in.push_back(w < 0 ? nullptr : &g.wires[size_t(w)].fact);
    Status s = def->infer(ctx);
    if (!s) {
      if (!keep_going) return s;
      // A failed inference may have filled some outputs already; they are reset to unknown so that
      // nothing half-derived spreads.
      out.assign(n.out.size(), Fact());
    }
    // What a file may ask for is capped even when analysis carries on past unresolved nodes.
    for (size_t i = 0; i < n.out.size(); ++i)
      if (auto c = check_fact(out[i], n, g.wires[size_t(n.out[i])]); !c) return c;
    // Stored before folding is considered, because foldable and fold read the output facts from
    // the wires.
    for (size_t i = 0; i < n.out.size(); ++i) g.wires[size_t(n.out[i])].fact = std::move(out[i]);
    if (s && foldable(g, n))
      if (auto f = fold(g, n, *def); !f) {
        // When carrying on, a node that could not be evaluated stays an ordinary node with its
        // inferred facts.
        if (!keep_going) return f;
      }
  }
  // Declared output facts fill in what analysis left open (unless the loader ignores them).
  for (int w : g.outputs) {
    // The declarations are indexed by wire, not by output position, and the list may be shorter
    // than the wires.
    if (size_t(w) >= g.declared_outputs.size() || !g.declared_outputs[size_t(w)]) continue;
    Fact& f = g.wires[size_t(w)].fact;
    const Fact& d = *g.declared_outputs[size_t(w)];
    // What analysis derived takes precedence over the declared type.
    if (!f.dtype) f.dtype = d.dtype;
    if (!f.shape && d.shape && d.shape->size() <= kMaxRank) f.shape = d.shape;
    else if (d.shape && d.shape->size() == f.shape->size())
      for (size_t i = 0; i < f.shape->size(); ++i)
        if (!(*f.shape)[i].known) (*f.shape)[i] = (*d.shape)[i];
  }
  return ok_status();
}

Status verify_facts(const Graph& g, const std::vector<int>& order) {
  for (int id : order) {
    const Node& n = g.nodes[size_t(id)];
    // One output that is not a constant is enough to need checking, as the node's kernel will then
    // run.
    bool computed = is_stateful(n);
    for (int w : n.out) computed = computed || !g.wires[size_t(w)].fact.konst;
    if (!computed) continue;  // folded: no kernel runs
    const OpDef* def = find_op(n.op);
    if (!def) return Error(fmt::format("operator {} is not supported", n.op));
    if (n.out.empty()) return op_error(n, "the node has no outputs");
    std::vector<Fact> out(n.out.size());
    InferCtx ctx{n, {}, out, g.opset};
    for (int w : n.in) ctx.in.push_back(w < 0 ? nullptr : &g.wires[size_t(w)].fact);
    if (auto s = def->infer(ctx); !s) return s;
    for (size_t i = 0; i < n.out.size(); ++i) {
      const Wire& wire = g.wires[size_t(n.out[i])];
      const Fact& have = wire.fact;
      const Fact& want = out[i];
      // Both sides need a type and a shape, so a fact still missing on either side counts as a
      // mismatch.
      bool same = have.dtype && want.dtype && *have.dtype == *want.dtype && have.shape && want.shape &&
                  have.shape->size() == want.shape->size();
      // Testing "same" first keeps absent shapes from being read and stops at the first
      // difference.
      for (size_t a = 0; same && a < have.shape->size(); ++a) {
        const Dim& h = (*have.shape)[a];
        const Dim& x = (*want.shape)[a];
        // Two unknown dimensions are accepted as they are; if at least one is known they must be
        // equal, so 3 against 4 fails.
        if (h.known || x.known) same = h == x;
      }
      if (!same)
        return op_error(n, fmt::format("\"{}\" is said to be {} but its inputs give {}", wire.name,
                                       have.to_string(&g.symbols), want.to_string(&g.symbols)));
    }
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
  // Inputs come first and then the nodes in order, so the error names the earliest unresolved
  // wire, the one closest to the cause.
  for (int w : g.inputs)
    if (auto s = check(w); !s) return s;
  for (int id : *ord)
    for (int w : g.nodes[size_t(id)].out)
      if (auto s = check(w); !s) return s;
  // Covers graph outputs that are not the output of any node visited above.
  for (int w : g.outputs)
    if (auto s = check(w); !s) return s;
  return ok_status();
}

}  // namespace nuvela::onnx
