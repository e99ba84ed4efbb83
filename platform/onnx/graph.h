#pragma once
// The engine's graph: wires (values) with their facts and nodes (operations) between them.
// A fact is what analysis knows about a value: its datum type, its shape (possibly with
// symbolic or unknown dimensions) and, for small integer tensors such as shapes and paddings,
// the values themselves, symbolic or constant.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/onnx/dim.h"
#include "platform/onnx/tensor.h"

namespace nuvela::onnx {

struct Fact {
  std::optional<DType> dtype;
  std::optional<DimVec> shape;  // absent: rank unknown
  std::shared_ptr<const Tensor> konst;  // the value, when it is known at set-up
  std::optional<DimVec> int_values;     // integer values of a rank 0/1 tensor, possibly symbolic

  Fact() = default;
  Fact(DType t, DimVec s) : dtype(t), shape(std::move(s)) {}
  static Fact of_const(std::shared_ptr<const Tensor> t);
  bool fully_known() const;
  // Type and rank known, every dimension known or following from the symbols.
  bool resolvable() const;
  // Integer values from `int_values` or from a constant i64 tensor of rank 0 or 1.
  std::optional<DimVec> ints() const;
  std::string to_string(const SymbolTable* table = nullptr) const;
};

struct Attr {
  enum class Kind { Int, Float, String, Ints, Floats, Strings, Tensor, Other } kind = Kind::Other;
  int64_t i = 0;
  float f = 0;
  std::string s;
  std::vector<std::string> strings;
  std::vector<int64_t> ints;
  std::vector<float> floats;
  std::shared_ptr<const Tensor> tensor;
};

// Up to 16 integers inline: attribute lists read by kernels on every run without allocating.
class SmallInts {
 public:
  SmallInts() = default;
  SmallInts(size_t n, int64_t v) {
    for (size_t i = 0; i < n; ++i) push_back(v);
  }
  void push_back(int64_t v) {
    if (n_ < v_.size()) v_[n_++] = v;
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  int64_t operator[](size_t i) const { return v_[i]; }
  int64_t& operator[](size_t i) { return v_[i]; }
  const int64_t* begin() const { return v_.data(); }
  const int64_t* end() const { return v_.data() + n_; }
  void resize(size_t n, int64_t v) {
    while (n_ < n && n_ < v_.size()) v_[n_++] = v;
    if (n < n_) n_ = n;
  }

 private:
  std::array<int64_t, 2 * kMaxRank> v_{};
  size_t n_ = 0;
};

struct Node {
  std::string name;
  std::string op;
  std::vector<int> in;   // wire ids; -1 for an omitted optional input
  std::vector<int> out;  // wire ids
  std::map<std::string, Attr, std::less<>> attrs;
  // Set by optimisation: weights packed for the kernel, fused activation.
  std::shared_ptr<const void> prepared;

  bool has(std::string_view a) const { return attrs.find(a) != attrs.end(); }
  int64_t get_int(std::string_view a, int64_t dflt) const;
  float get_float(std::string_view a, float dflt) const;
  std::string get_string(std::string_view a, const std::string& dflt) const;
  std::optional<std::vector<int64_t>> get_ints(std::string_view a) const;
  // The list attribute inline (empty when absent).
  SmallInts small_ints(std::string_view a) const;
  int input(size_t i) const { return i < in.size() ? in[i] : -1; }
};

struct Wire {
  std::string name;
  Fact fact;
  int producer = -1;  // node id; -1 for model inputs and constants
};

struct Graph {
  std::vector<Wire> wires;
  std::vector<Node> nodes;
  std::vector<int> inputs;
  std::vector<int> outputs;
  std::vector<std::optional<Fact>> declared_outputs;  // facts the file declared, by wire id
  int opset = 12;
  SymbolTable symbols;
  int64_t folded_bytes = 0;  // constants made by folding, bounded by kMaxFoldedBytes

  int add_wire(std::string name, Fact fact = {});
  int find_wire(const std::string& name) const;   // -1 when absent
  int find_node(const std::string& name) const;   // -1 when absent
  // Nodes in evaluation order (those the outputs need, or all); an error naming a node when
  // the graph has a cycle.
  Result<std::vector<int>> order(bool all_nodes = false) const;
  // Keeps the nodes the outputs depend on, in evaluation order, and drops unused wires.
  Status compact();
  // Node ids that read each wire.
  std::vector<std::vector<int>> consumers() const;
};

// Normalises a possibly negative axis against a rank; nullopt when out of range.
std::optional<size_t> norm_axis(int64_t axis, size_t rank);

}  // namespace nuvela::onnx
