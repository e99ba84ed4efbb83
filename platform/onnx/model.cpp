/*
 * Carries a model from its loaded graph to one ready for a plan. An InferenceModel takes input
 * facts and input and output names, then into_typed analyses the graph, checks the result,
 * compacts it and moves it into a TypedModel. A TypedModel can gain further nodes, whose facts are
 * inferred as they are inserted, before it is decluttered or optimized. Names are resolved to wire
 * indices at this boundary, and the graph itself is linked by index. The && steps move the graph
 * out, so the source object is spent afterwards.
 */
#include "platform/onnx/model.h"

#include <fmt/format.h>

#include "platform/onnx/analysis.h"
#include "platform/onnx/limits.h"
#include "platform/onnx/ops/op.h"

namespace nuvela::onnx {

namespace {

// Indices come back in the order of the names, and a repeated name gives the same index twice. The
// first unknown name ends the search with an error, so callers replace inputs or outputs only once
// every name has resolved.
Result<std::vector<int>> wires_by_name(const Graph& g, const std::vector<std::string>& names, bool nodes_too) {
  std::vector<int> out;
  for (const std::string& n : names) {
    int w = g.find_wire(n);
    if (w < 0 && nodes_too) {
      int node = g.find_node(n);
      // A node without outputs leaves w negative and ends in the error below.
      if (node >= 0 && !g.nodes[size_t(node)].out.empty()) w = g.nodes[size_t(node)].out[0];
    }
    if (w < 0) return Error(fmt::format("the model has no value or node named \"{}\"", n));
    out.push_back(w);
  }
  return out;
}

std::string describe_graph(const Graph& g) {
  std::string s;
  for (int w : g.inputs) s += fmt::format("input {} {}\n", g.wires[size_t(w)].name, g.wires[size_t(w)].fact.to_string(&g.symbols));
  for (const Node& n : g.nodes) {
    s += fmt::format("{} {} (", n.op, n.name);
    // A negative input index has no wire, so it prints as an empty name and the later inputs keep
    // their positions.
    for (size_t i = 0; i < n.in.size(); ++i) s += (i ? ", " : "") + (n.in[i] < 0 ? std::string() : g.wires[size_t(n.in[i])].name);
    s += ") ->";
    for (int w : n.out) s += fmt::format(" {} [{}]", g.wires[size_t(w)].name, g.wires[size_t(w)].fact.to_string(&g.symbols));
    s += "\n";
  }
  for (int w : g.outputs) s += fmt::format("output {} {}\n", g.wires[size_t(w)].name, g.wires[size_t(w)].fact.to_string(&g.symbols));
  return s;
}

}  // namespace

const Fact& InferenceModel::input_fact(size_t i) const { return graph_.wires[size_t(graph_.inputs.at(i))].fact; }
const Fact& InferenceModel::output_fact(size_t i) const { return graph_.wires[size_t(graph_.outputs.at(i))].fact; }

Status InferenceModel::set_input_fact(size_t i, Fact fact) {
  if (i >= graph_.inputs.size())
    return Error(fmt::format("the model has {} inputs, no input {}", graph_.inputs.size(), i));
  if (fact.shape && fact.shape->size() > kMaxRank) return Error("input fact has too many axes");
  // Only constant axes have a number to check: for 1,S,32 check_dims sees 1 and 32.
  if (fact.shape) {
    std::vector<int64_t> known;
    for (const Dim& d : *fact.shape)
      if (d.is_const()) known.push_back(d.off);
    if (auto s = check_dims(known, fmt::format("input {}", i)); !s) return s;
  }
  // The new fact replaces the old one whole. Facts of other wires do not change until analysis
  // runs again.
  graph_.wires[size_t(graph_.inputs[i])].fact = std::move(fact);
  return ok_status();
}

Status InferenceModel::set_input_names(const std::vector<std::string>& names) {
  auto w = wires_by_name(graph_, names, false);
  if (!w) return w.take_error();
  // Checked before inputs is replaced, so a refused name leaves the model's inputs as they were.
  for (int id : *w)
    if (graph_.wires[size_t(id)].producer >= 0 || graph_.wires[size_t(id)].fact.konst)
      return Error(fmt::format("\"{}\" is computed inside the model, it cannot be an input", graph_.wires[size_t(id)].name));
  graph_.inputs = std::move(w.value());
  return ok_status();
}

Status InferenceModel::set_output_names(const std::vector<std::string>& names) {
  auto w = wires_by_name(graph_, names, true);
  if (!w) return w.take_error();
  graph_.outputs = std::move(w.value());
  return ok_status();
}

Status InferenceModel::analyse(bool keep_going) { return analyse_graph(graph_, keep_going); }

Result<TypedModel> InferenceModel::into_typed() && {
  if (auto s = analyse_graph(graph_, true); !s) return s.take_error();
  if (auto s = check_typed(graph_); !s) {
    // Name the node that failed first, not only the value left unknown downstream of it.
    Graph strict = graph_;
    // The second analysis stops at the first failing node, and runs on a copy so that graph_ is
    // not analysed twice. If it finds no failure, the message of check_typed is used instead.
    if (auto first = analyse_graph(strict, false); !first)
      return Error("cannot type the model: " + first.error().message(), s.take_error());
    return Error("cannot type the model: " + s.error().message());
  }
  if (auto s = graph_.compact(); !s) return s.take_error();
  TypedModel t;
  t.graph_ = std::move(graph_);
  return t;
}

std::string InferenceModel::describe() const { return describe_graph(graph_); }
std::string TypedModel::describe() const { return describe_graph(graph_); }

Status TypedModel::set_output_names(const std::vector<std::string>& names) {
  auto w = wires_by_name(graph_, names, true);
  if (!w) return w.take_error();
  graph_.outputs = std::move(w.value());
  return ok_status();
}

// The output wire takes the node's name, which must therefore be free among nodes and wires alike.
// Inputs must be valid wire indices, since they are used without a check.
Status TypedModel::add_node(Node node) {
  if (graph_.find_node(node.name) >= 0 || graph_.find_wire(node.name) >= 0)
    return Error(fmt::format("the model already has a node named \"{}\"", node.name));
  const OpDef* def = find_op(node.op);
  std::vector<Fact> out(1);
  InferCtx ctx{node, {}, out, graph_.opset};
  // These pointers refer to facts inside graph_.wires, so infer has to finish before add_wire
  // extends the graph.
  for (int w : node.in) ctx.in.push_back(&graph_.wires[size_t(w)].fact);
  if (auto s = def->infer(ctx); !s) return s;
  int w = graph_.add_wire(node.name, std::move(out[0]));
  // The node's index is the current node count, so this has to be read before the push_back below.
  graph_.wires[size_t(w)].producer = int(graph_.nodes.size());
  node.out = {w};
  graph_.nodes.push_back(std::move(node));
  return ok_status();
}

Result<std::string> TypedModel::add_reduce(const std::string& name, const std::string& input, Reducer reducer,
                                           std::vector<int64_t> axes) {
  auto in = wires_by_name(graph_, {input}, true);
  if (!in) return in.take_error();
  Node n;
  n.name = name;
  n.op = reducer == Reducer::Max ? "ReduceMax" : "ReduceSum";
  n.in = {in->at(0)};
  Attr a;
  a.kind = Attr::Kind::Ints;
  a.ints = std::move(axes);
  n.attrs["axes"] = a;
  Attr k;
  // Keeping the reduced axes preserves the rank, so the result can still broadcast against the
  // input in add_mul.
  k.kind = Attr::Kind::Int;
  k.i = 1;
  n.attrs["keepdims"] = k;
  if (auto s = add_node(std::move(n)); !s) return s.take_error();
  return name;
}

Result<std::string> TypedModel::add_const(const std::string& name, Tensor value) {
  if (graph_.find_node(name) >= 0 || graph_.find_wire(name) >= 0)
    return Error(fmt::format("the model already has a node named \"{}\"", name));
  // A constant is a wire with a known value and no producing node, so nodes is left alone.
  graph_.add_wire(name, Fact::of_const(std::make_shared<Tensor>(std::move(value))));
  return name;
}

Result<std::string> TypedModel::add_mul(const std::string& name, const std::string& a, const std::string& b) {
  auto in = wires_by_name(graph_, {a, b}, true);
  if (!in) return in.take_error();
  Node n;
  n.name = name;
  n.op = "Mul";
  n.in = *in;
  if (auto s = add_node(std::move(n)); !s) return s.take_error();
  return name;
}

Result<TypedModel> TypedModel::into_decluttered() && {
  if (auto s = declutter_graph(graph_); !s) return s.take_error();
  return std::move(*this);
}

Result<TypedModel> TypedModel::into_optimized() && {
  // Simplification comes first so that kernel preparation works on the reduced graph.
  if (auto s = declutter_graph(graph_); !s) return s.take_error();
  if (auto s = optimize_graph(graph_); !s) return s.take_error();
  return std::move(*this);
}

Result<TypedModel> PulsedModel::into_typed() && {
  TypedModel t;
  t.graph_ = std::move(graph_);
  return t;
}

}  // namespace nuvela::onnx
