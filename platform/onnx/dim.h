#pragma once
// Symbolic dimensions: a dimension is unknown, a number, or coef * symbol + offset for one
// symbol of the model's symbol table (the time axis "S" and what convolutions and reshapes make
// of it). Anything outside that form (a product of two symbols, a stride's inexact division)
// becomes unknown but remembers that it follows from a symbol: such a model still runs whole
// sequences (shapes are computed when the inputs arrive), and analysis carries on with it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvela::onnx {

struct Symbol {
  int id = -1;
  bool operator==(const Symbol&) const = default;
};

class SymbolTable {
 public:
  Symbol sym(const std::string& name);  // finds or adds
  std::optional<Symbol> find(const std::string& name) const;
  const std::string& name(Symbol s) const { return names_[size_t(s.id)]; }

 private:
  std::vector<std::string> names_;
};

struct Dim {
  bool known = true;
  int sym = -1;  // -1: a plain number `off`
  int64_t coef = 0;
  int64_t off = 0;

  static Dim of(int64_t v) { return Dim{true, -1, 0, v}; }
  static Dim symbol(Symbol s) { return Dim{true, s.id, 1, 0}; }
  static Dim unknown() { return Dim{false, -1, 0, 0}; }
  // Unknown until the symbol has a value (a strided or otherwise non-linear function of it).
  static Dim depends_on(int symbol) { return Dim{false, symbol, 0, 0}; }
  // Known, or at least known to follow from the symbols once they have values.
  bool resolvable() const { return known || sym >= 0; }
  bool is_const() const { return known && sym < 0; }
  bool is(int64_t v) const { return is_const() && off == v; }
  bool operator==(const Dim& o) const;
  // Value with the symbol replaced by a number.
  Dim bind(int symbol, int64_t value) const;
  std::string to_string(const SymbolTable* table = nullptr) const;
};

Dim operator+(const Dim& a, const Dim& b);
Dim operator-(const Dim& a, const Dim& b);
Dim operator*(const Dim& a, const Dim& b);
// The unknown result of an operation on a and b (keeping the symbol one of them follows from).
Dim unknown_of(const Dim& a, const Dim& b);
// Floor division by a number; exact only for symbolic dims (else unknown).
Dim div_floor(const Dim& a, const Dim& b);
// Floor division for ceil/floor window arithmetic; symbolic only when exact.
Dim div_ceil(const Dim& a, const Dim& b);

using DimVec = std::vector<Dim>;
std::string dims_to_string(const DimVec& dims, const SymbolTable* table = nullptr);
Dim product(const DimVec& dims, size_t from = 0, size_t to = SIZE_MAX);

}  // namespace nuvela::onnx
