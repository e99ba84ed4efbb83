// Runnable plans and their run state. The state holds one buffer per computed value, sized
// when the input shapes change (never for a streaming plan, whose shapes are fixed), so a run
// only executes kernels.
#include <fmt/format.h>

#include "platform/onnx/analysis.h"
#include "platform/onnx/limits.h"
#include "platform/onnx/model.h"
#include "platform/onnx/ops/op.h"

namespace nuvela::onnx {

// Turns a typed model into a read-only plan and runs it with the changing state kept apart, so
// several run states can share one plan. create() fixes the node order, checks the facts and lets
// kernels prepare their data; a RunState then makes operator states at construction and buffers
// once the shapes are known. A run compares its inputs with the last bound shapes, rebinds when
// they differ, and executes the active nodes in plan order, with values passed through wire_ptr.
// Outputs are read from those same pointers.
Result<std::shared_ptr<const RunnablePlan>> RunnablePlan::create(TypedModel model) {
  auto plan = std::make_shared<RunnablePlan>();
  plan->graph_ = std::move(model.graph_);
  auto ord = plan->graph_.order();
  if (!ord) return Error("cannot plan the model", ord.take_error());
  plan->order_ = std::move(ord.value());
  if (auto s = check_typed(plan->graph_); !s) return Error("cannot plan the model", s.take_error());
  if (auto s = verify_facts(plan->graph_, plan->order_); !s) return Error("cannot plan the model", s.take_error());
  // Kernel data made once here, shared by every run state of the plan.
  Graph& g = plan->graph_;
  for (int id : plan->order_) {
    Node& n = g.nodes[size_t(id)];
    const OpDef* def = find_op(n.op);
    if (!def || !def->prepare) continue;
    std::vector<const Fact*> facts;
    // Inputs left out keep their position as a null entry, so the kernel can still tell its inputs
    // apart by index.
    for (int w : n.in) facts.push_back(w < 0 ? nullptr : &g.wires[size_t(w)].fact);
    n.prepared = def->prepare(n, facts);
  }
  return std::shared_ptr<const RunnablePlan>(std::move(plan));
}

// Tables of one run state, indexed by node or by wire. wire_ptr and node_out hold plain pointers
// into buffers, to constants owned by the graph's facts and to the caller's tensors, so allocate()
// rebuilds them whenever the graph or the buffers change.
struct RunState::Impl {
  std::shared_ptr<const RunnablePlan> plan;
  Graph bound;                 // the plan's graph with the current input shapes
  bool symbolic = false;       // whether the plan has symbolic shapes (rebinding needed)
  bool is_bound = false;
  std::vector<Shape> input_shapes;
  std::vector<DType> input_types;
  std::vector<Tensor> buffers;             // per wire
  std::vector<const Tensor*> wire_ptr;     // per wire: buffer, constant or caller input
  std::vector<std::vector<const Tensor*>> node_in;
  std::vector<std::vector<Tensor*>> node_out;
  std::vector<uint8_t> active;
  std::vector<std::unique_ptr<OpState>> states;
  std::vector<const OpDef*> defs;
  std::vector<float> scratch;  // shared by the kernels, sized for the largest at binding

  const Graph& graph() const { return plan->graph(); }

  // Needs plan to be set. Operator states are made once here and not in bind(), so a change of
  // input shapes does not restart them.
  void make_states() {
    const Graph& g = graph();
    states.resize(g.nodes.size());
    defs.resize(g.nodes.size());
    for (int id : plan->order()) {
      const Node& n = g.nodes[size_t(id)];
      defs[size_t(id)] = find_op(n.op);
      if (defs[size_t(id)]->make_state) {
        std::vector<const Fact*> facts;
        for (int w : n.in) facts.push_back(w < 0 ? nullptr : &g.wires[size_t(w)].fact);
        states[size_t(id)] = defs[size_t(id)]->make_state(n, facts);
      }
    }
    for (const Wire& w : g.wires)
      if (w.fact.shape)
        for (const Dim& d : *w.fact.shape)
          if (!d.is_const()) symbolic = true;
    if (!symbolic) {
      // Fixed shapes (the streaming form): every buffer is made here, none in a run.
      for (int w : g.inputs) {
        input_shapes.push_back(concrete(*g.wires[size_t(w)].fact.shape));
        input_types.push_back(*g.wires[size_t(w)].fact.dtype);
      }
      is_bound = allocate(g).ok();  // cannot fail with concrete facts; a run would report it
    }
  }

  // For a symbolic plan, solves the symbols from the input lengths, writes them into a fresh copy
  // of the graph and infers the shapes again; a plan with fixed shapes only has its inputs checked
  // and its buffers made.
  Status bind(std::span<const Tensor* const> inputs) {
    const Graph& g = graph();
    const Graph* src = &g;
    if (symbolic) {
      // Values of the symbols from the input shapes.
      std::map<int, int64_t> values;
      for (size_t i = 0; i < inputs.size(); ++i) {
        const DimVec& dims = *g.wires[size_t(g.inputs[i])].fact.shape;
        for (size_t a = 0; a < dims.size() && a < inputs[i]->rank(); ++a) {
          const Dim& d = dims[a];
          if (d.is_const() || d.coef == 0) continue;
          // A dimension is coef * symbol + off. For 2 * T + 1, a length of 9 gives 8 / 2 = 4 for
          // T, while 10 leaves a remainder and is refused.
          int64_t num = inputs[i]->dim(a) - d.off;
          if (num % d.coef != 0) return Error(fmt::format("input {} does not fit its shape {}", i, dims_to_string(dims, &g.symbols)));
          auto [it, fresh] = values.emplace(d.sym, num / d.coef);
          if (!fresh && it->second != num / d.coef)
            return Error(fmt::format("inputs disagree on the length of {}", g.symbols.name(Symbol{d.sym})));
        }
      }
      // Starts from the plan's symbolic graph each time, because the previous binding has already
      // replaced the symbols in bound.
      bound = g;
      for (int w : bound.inputs) {
        auto& shape = *bound.wires[size_t(w)].fact.shape;
        for (Dim& d : shape)
          if (!d.is_const() && values.count(d.sym)) d = d.bind(d.sym, values[d.sym]);
      }
      if (auto s = analyse_graph(bound, false); !s) return s;
      if (auto s = verify_facts(bound, plan->order()); !s) return s;
      src = &bound;
    }
    const Graph& b = *src;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const Fact& f = b.wires[size_t(b.inputs[i])].fact;
      bool ok = f.dtype == inputs[i]->dtype() && f.shape->size() == inputs[i]->rank();
      for (size_t a = 0; ok && a < f.shape->size(); ++a) ok = (*f.shape)[a].is(inputs[i]->dim(a));
      if (!ok)
        return Error(fmt::format("input {} is {}, the model expects {}", i, inputs[i]->describe(), f.to_string(&b.symbols)));
    }
    if (auto s = allocate(b); !s) return s;
    input_shapes.clear();
    input_types.clear();
    for (const Tensor* t : inputs) {
      input_shapes.push_back(t->shape());
      input_types.push_back(t->dtype());
    }
    is_bound = true;
    return ok_status();
  }

  // Buffers for every computed value and the kernels' scratch, from concrete facts.
  Status allocate(const Graph& b) {
    // Everything this state would hold, checked before any of it is allocated.
    int64_t total = 0;
    for (int id : plan->order())
      for (int w : b.nodes[size_t(id)].out) {
        const Fact& f = b.wires[size_t(w)].fact;
        // A folded constant needs no buffer, unless its producer is stateful and has to run each
        // time.
        if (f.konst && !is_stateful(b.nodes[size_t(id)])) continue;
        if (!f.dtype || !f.shape) return Error(fmt::format("the type of \"{}\" is not known", b.wires[size_t(w)].name));
        std::vector<int64_t> dims;
        for (const Dim& d : *f.shape) {
          if (!d.is_const()) return Error(fmt::format("the shape of \"{}\" is not known for these inputs", b.wires[size_t(w)].name));
          dims.push_back(d.off);
        }
        if (auto st = check_dims(dims, fmt::format("\"{}\"", b.wires[size_t(w)].name)); !st) return st;
        total += *checked_elements(dims) * int64_t(dtype_size(*f.dtype));
        if (total > kMaxRunBytes)
          return Error(fmt::format("the model's buffers would take more than {} MiB", kMaxRunBytes >> 20));
      }
    // Sized before any address is taken: growing it later would leave the pointers in wire_ptr and
    // node_out dangling.
    buffers.resize(b.wires.size());
    wire_ptr.assign(b.wires.size(), nullptr);
    for (size_t w = 0; w < b.wires.size(); ++w)
      if (b.wires[w].fact.konst) wire_ptr[w] = b.wires[w].fact.konst.get();
    node_in.assign(b.nodes.size(), {});
    node_out.assign(b.nodes.size(), {});
    active.assign(b.nodes.size(), 0);
    for (int id : plan->order()) {
      const Node& n = b.nodes[size_t(id)];
      // A node is skipped at run time when all its outputs are folded constants. A stateful one
      // starts as false here, since it must take part in every run to advance its state.
      bool all_const = !is_stateful(n);
      for (int w : n.out) {
        const Fact& f = b.wires[size_t(w)].fact;
        if (f.konst && !is_stateful(n)) continue;
        all_const = false;
        for (const Dim& d : *f.shape)
          if (!d.is_const()) return Error(fmt::format("the shape of \"{}\" is not known for these inputs", b.wires[size_t(w)].name));
        buffers[size_t(w)].resize(*f.dtype, concrete(*f.shape));
        wire_ptr[size_t(w)] = &buffers[size_t(w)];
      }
      active[size_t(id)] = !all_const;
      if (const OpDef* def = defs[size_t(id)]; def->scratch && !all_const) {
        std::array<Shape, 8> in_shapes, out_shapes;
        for (size_t i = 0; i < n.in.size() && i < 8; ++i)
          if (n.in[i] >= 0 && b.wires[size_t(n.in[i])].fact.shape) in_shapes[i] = concrete(*b.wires[size_t(n.in[i])].fact.shape);
        for (size_t i = 0; i < n.out.size() && i < 8; ++i) out_shapes[i] = concrete(*b.wires[size_t(n.out[i])].fact.shape);
        size_t need = def->scratch(n, {in_shapes.data(), n.in.size()}, {out_shapes.data(), n.out.size()});
        // Grows only: a later binding with smaller needs keeps the larger block. Kernels can share
        // it because they run one after another.
        if (need > scratch.size()) scratch.resize(need);
      }
      node_in[size_t(id)].resize(n.in.size());
      for (int w : n.out) node_out[size_t(id)].push_back(const_cast<Tensor*>(wire_ptr[size_t(w)]));
    }
    return ok_status();
  }

  // Indexes input_shapes by the caller's inputs without a check, so run() first verifies their
  // count and that none is null.
  bool same_shapes(std::span<const Tensor* const> inputs) const {
    if (!is_bound) return false;
    for (size_t i = 0; i < inputs.size(); ++i)
      if (!(inputs[i]->shape() == input_shapes[i]) || inputs[i]->dtype() != input_types[i]) return false;
    return true;
  }

  Status run(std::span<const Tensor* const> inputs) {
    const Graph& g = graph();
    if (inputs.size() != g.inputs.size())
      return Error(fmt::format("the model takes {} inputs, {} were given", g.inputs.size(), inputs.size()));
    for (size_t i = 0; i < inputs.size(); ++i)
      if (!inputs[i]) return Error(fmt::format("input {} is missing", i));
    if (!same_shapes(inputs)) {
      // Fixed shapes cannot be rebound, so the first input that differs is reported. If all of
      // them match, the buffers could not be made at construction, and bind() below tries again
      // and returns the reason.
      if (!symbolic) {
        for (size_t i = 0; i < inputs.size(); ++i)
          if (!(inputs[i]->shape() == input_shapes[i]) || inputs[i]->dtype() != input_types[i])
            return Error(fmt::format("cannot run the model: input {} is {}, the model expects {} {}", i,
                                     inputs[i]->describe(), dtype_name(input_types[i]), input_shapes[i].to_string()));
      }
      if (auto s = bind(inputs); !s) return Error("cannot run the model", s.take_error());
    }
    // Set on every run, as the caller may pass other tensors of the same shape. They are not owned
    // here.
    for (size_t i = 0; i < inputs.size(); ++i) wire_ptr[size_t(g.inputs[i])] = inputs[i];
    const Graph& b = symbolic ? bound : g;
    for (int id : plan->order()) {
      if (!active[size_t(id)]) continue;
      const Node& n = b.nodes[size_t(id)];
      auto& ins = node_in[size_t(id)];
      for (size_t i = 0; i < n.in.size(); ++i) ins[i] = n.in[i] < 0 ? nullptr : wire_ptr[size_t(n.in[i])];
      EvalCtx ctx{n, ins, node_out[size_t(id)], states[size_t(id)].get(), b.opset, &scratch};
      if (auto s = defs[size_t(id)]->eval(ctx); !s) return s;
    }
    return ok_status();
  }
};

RunState::RunState(std::shared_ptr<const RunnablePlan> plan) : impl_(std::make_unique<Impl>()) {
  impl_->plan = std::move(plan);
  impl_->make_states();
}
// Defined here, where Impl is complete, because unique_ptr needs that to destroy it. A move leaves
// wire_ptr valid, since Impl itself stays at its address.
RunState::RunState(RunState&&) noexcept = default;
RunState& RunState::operator=(RunState&&) noexcept = default;
RunState::~RunState() = default;

Status RunState::run(std::span<const Tensor* const> inputs) { return impl_->run(inputs); }

// A null shared pointer becomes a null entry, which Impl::run() reports as a missing input.
Status RunState::run(std::span<const SharedTensor> inputs) {
  std::array<const Tensor*, 16> ptrs{};
  if (inputs.size() > ptrs.size()) return Error("too many inputs");
  for (size_t i = 0; i < inputs.size(); ++i) ptrs[i] = inputs[i].get();
  return impl_->run({ptrs.data(), inputs.size()});
}

size_t RunState::output_count() const { return impl_->graph().outputs.size(); }

// The reference leads into this state's buffers, to a constant or, for an output that is itself an
// input, to the caller's tensor; the next run may overwrite it. at() throws for a bad index, and
// also before the first binding of a symbolic plan, when wire_ptr is still empty.
const Tensor& RunState::output(size_t i) const {
  int w = impl_->graph().outputs.at(i);
  return *impl_->wire_ptr.at(size_t(w));
}

// Clears only the operators' memory. The binding and the buffers stay, so the next run with the
// same shapes does not rebind.
void RunState::reset() {
  for (auto& s : impl_->states)
    if (s) s->reset();
}

}  // namespace nuvela::onnx
