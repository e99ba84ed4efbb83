/*
 * Stores the graph as flat arrays in which wires and nodes refer to each other by index, and holds
 * the walks over it. order follows the wires' producers back from the outputs, and compact
 * rebuilds the arrays in that order. This renumbers them, so wire and node ids held from before
 * compact are stale. A wire's producer and that node's out list must agree, since order reads the
 * first and compact rewrites both.
 */
#include "platform/onnx/graph.h"

#include "platform/onnx/limits.h"

#include <fmt/format.h>

namespace nuvela::onnx {

Fact Fact::of_const(std::shared_ptr<const Tensor> t) {
  Fact f;
  f.dtype = t->dtype();
  DimVec s;
  for (int64_t d : t->shape().dims()) s.push_back(Dim::of(d));
  f.shape = std::move(s);
  f.konst = std::move(t);
  return f;
}

// A dimension that merely follows from a symbol fails here but passes resolvable. A scalar's empty
// shape has nothing to fail.
bool Fact::fully_known() const {
  if (!dtype || !shape) return false;
  for (const Dim& d : *shape)
    if (!d.known) return false;
  return true;
}

bool Fact::resolvable() const {
  if (!dtype || !shape) return false;
  for (const Dim& d : *shape)
    if (!d.resolvable()) return false;
  return true;
}

std::optional<DimVec> Fact::ints() const {
  if (int_values) return int_values;
  // Shape-like tensors are short; a long constant is data, and listing it on every look would
  // cost time out of all proportion.
  if (konst && konst->dtype() == DType::I64 && konst->rank() <= 1 && konst->size() <= kMaxListedInts) {
    DimVec v;
    for (size_t i = 0; i < konst->size(); ++i) v.push_back(Dim::of(konst->i64()[i]));
    return v;
  }
  return std::nullopt;
}

std::string Fact::to_string(const SymbolTable* table) const {
  std::string s = shape ? dims_to_string(*shape, table) : "..";
  return fmt::format("{},{}", s, dtype ? dtype_name(*dtype) : "?");
}

int64_t Node::get_int(std::string_view a, int64_t dflt) const {
  auto it = attrs.find(a);
  return it == attrs.end() ? dflt : it->second.i;
}
float Node::get_float(std::string_view a, float dflt) const {
  auto it = attrs.find(a);
  return it == attrs.end() ? dflt : it->second.f;
}
std::string Node::get_string(std::string_view a, const std::string& dflt) const {
  auto it = attrs.find(a);
  return it == attrs.end() ? dflt : it->second.s;
}
std::optional<std::vector<int64_t>> Node::get_ints(std::string_view a) const {
  auto it = attrs.find(a);
  if (it == attrs.end()) return std::nullopt;
  return it->second.ints;
}

SmallInts Node::small_ints(std::string_view a) const {
  SmallInts r;
  auto it = attrs.find(a);
  if (it != attrs.end())
    for (int64_t v : it->second.ints) r.push_back(v);
  return r;
}

// The id is the wire's index. No producer is set, so a caller that makes this a node's output must
// fill it in.
int Graph::add_wire(std::string name, Fact fact) {
  wires.push_back(Wire{std::move(name), std::move(fact), -1});
  return int(wires.size()) - 1;
}

int Graph::find_wire(const std::string& name) const {
  for (size_t i = 0; i < wires.size(); ++i)
    if (wires[i].name == name) return int(i);
  return -1;
}

int Graph::find_node(const std::string& name) const {
  for (size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].name == name) return int(i);
  return -1;
}

// A node that reads the same wire twice is listed twice, so a list's length counts reads, not
// nodes.
std::vector<std::vector<int>> Graph::consumers() const {
  std::vector<std::vector<int>> c(wires.size());
  for (size_t n = 0; n < nodes.size(); ++n)
    for (int w : nodes[n].in)
      if (w >= 0) c[size_t(w)].push_back(int(n));
  return c;
}

Result<std::vector<int>> Graph::order(bool all_nodes) const {
  // Depth-first from the outputs, so only needed nodes are ordered; a node met again while it
  // is still open closes a cycle.
  std::vector<uint8_t> mark(nodes.size(), 0);  // 0 new, 1 open, 2 done
  std::vector<int> out;
  std::vector<std::pair<int, size_t>> stack;
  std::vector<int> roots;
  for (int w : outputs) roots.push_back(wires[size_t(w)].producer);
  if (all_nodes)
    for (size_t n = 0; n < nodes.size(); ++n) roots.push_back(int(n));
  for (int p : roots) {
    if (p < 0 || mark[size_t(p)] == 2) continue;
    stack.push_back({p, 0});
    mark[size_t(p)] = 1;
    while (!stack.empty()) {
      // next refers into the stack, so a node resumes at its following input once a producer is
      // done. push_back and pop_back can invalidate both names, which is why they come last in
      // their branches.
      auto& [n, next] = stack.back();
      const Node& node = nodes[size_t(n)];
      if (next < node.in.size()) {
        int iw = node.in[next++];
        if (iw < 0) continue;
        int q = wires[size_t(iw)].producer;
        if (q < 0 || mark[size_t(q)] == 2) continue;
        if (mark[size_t(q)] == 1)
          return Error(fmt::format("the graph has a cycle through node \"{}\"", nodes[size_t(q)].name));
        mark[size_t(q)] = 1;
        stack.push_back({q, 0});
      } else {
        mark[size_t(n)] = 2;
        // A node is listed after the producers of its inputs. If B reads A's output, B opens
        // first, then A opens and finishes, giving A, B.
        out.push_back(n);
        stack.pop_back();
      }
    }
  }
  return out;
}

Status Graph::compact() {
  auto ord = order();
  if (!ord) return ord.take_error();
  std::vector<int> wire_map(wires.size(), -1);
  Graph g;
  g.opset = opset;
  g.folded_bytes = folded_bytes;
  g.symbols = symbols;
  // Hands out a new id on first use, so a wire shared by several nodes is copied once. The old
  // producer id means nothing in the new graph and is cleared; the node loop sets it again.
  auto keep = [&](int w) {
    if (w < 0) return -1;
    if (wire_map[size_t(w)] < 0) {
      wire_map[size_t(w)] = int(g.wires.size());
      g.wires.push_back(wires[size_t(w)]);
      g.wires.back().producer = -1;
    }
    return wire_map[size_t(w)];
  };
  // Inputs are kept unconditionally, so one that no remaining node reads still holds its position.
  for (int w : inputs) g.inputs.push_back(keep(w));
  for (int n : *ord) {
    Node node = nodes[size_t(n)];
    for (int& w : node.in) w = keep(w);
    for (int& w : node.out) {
      w = keep(w);
      g.wires[size_t(w)].producer = int(g.nodes.size());
    }
    g.nodes.push_back(std::move(node));
  }
  for (int w : outputs) g.outputs.push_back(keep(w));
  // Declared facts are stored by wire id and must follow the renumbering. The old list may be
  // shorter than wires, since add_wire does not extend it.
  g.declared_outputs.resize(g.wires.size());
  for (size_t w = 0; w < wire_map.size() && w < declared_outputs.size(); ++w)
    if (wire_map[w] >= 0) g.declared_outputs[size_t(wire_map[w])] = declared_outputs[w];
  *this = std::move(g);
  return ok_status();
}

std::optional<size_t> norm_axis(int64_t axis, size_t rank) {
  int64_t r = int64_t(rank);
  // For rank 4, -1 gives 3 and -4 gives 0, while 4 and -5 are refused; rank 0 accepts no axis.
  if (axis < -r || axis >= r) return std::nullopt;
  return size_t(axis < 0 ? axis + r : axis);
}

}  // namespace nuvela::onnx
