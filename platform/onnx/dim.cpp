/*
 * Does exact arithmetic on dimensions of the form coef * symbol + off, and falls back to an
 * unknown when a result leaves that form or overflows. The helper unknown_from decides whether
 * such a result still carries a symbol. Subtraction and ceiling division are rewritten as addition
 * and floor division. A symbol is an index into one table's name list, so dimensions of different
 * tables must not be mixed.
 */
#include "platform/onnx/dim.h"

#include <cstdint>

#include <fmt/format.h>

namespace nuvela::onnx {

Symbol SymbolTable::sym(const std::string& name) {
  if (auto s = find(name)) return *s;
  names_.push_back(name);
  return Symbol{int(names_.size()) - 1};
}

std::optional<Symbol> SymbolTable::find(const std::string& name) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return Symbol{int(i)};
  return std::nullopt;
}

// An unknown dimension equals nothing, not even itself, so equality proves that two sizes agree.
bool Dim::operator==(const Dim& o) const {
  if (!known || !o.known) return false;
  if (sym < 0 && o.sym < 0) return off == o.off;
  return sym == o.sym && coef == o.coef && off == o.off;
}

namespace {
// Dimensions come from files: arithmetic that would overflow gives an unknown dimension
// (which planning then refuses) instead of a wrapped number.
bool mul_ok(int64_t a, int64_t b, int64_t& r) { return !__builtin_mul_overflow(a, b, &r); }
bool add_ok(int64_t a, int64_t b, int64_t& r) { return !__builtin_add_overflow(a, b, &r); }
}  // namespace

// With coef 2 and off 1, binding the symbol to 100 gives 201.
Dim Dim::bind(int symbol, int64_t value) const {
  if (!known || sym != symbol) return *this;
  int64_t scaled, r;
  if (!mul_ok(coef, value, scaled) || !add_ok(scaled, off, r)) return Dim::unknown();
  return Dim::of(r);
}

std::string Dim::to_string(const SymbolTable* table) const {
  if (!known) return sym < 0 ? "?" : fmt::format("?({})", table ? table->name(Symbol{sym}) : fmt::format("#{}", sym));
  if (sym < 0) return std::to_string(off);
  std::string s = table ? table->name(Symbol{sym}) : fmt::format("#{}", sym);
  if (coef != 1) s = fmt::format("{}*{}", coef, s);
  if (off > 0) s += fmt::format("+{}", off);
  if (off < 0) s += fmt::format("{}", off);
  return s;
}

namespace {
// An unknown result that keeps the symbol an operand followed from.
Dim unknown_from(const Dim& a, const Dim& b) {
  // An operand with no symbol to wait for makes the result plainly unknown. When the operands
  // follow from two symbols, the one from a is kept.
  if (!a.resolvable() || !b.resolvable()) return Dim::unknown();
  return a.sym >= 0 ? Dim::depends_on(a.sym) : b.sym >= 0 ? Dim::depends_on(b.sym) : Dim::unknown();
}
}  // namespace

Dim operator+(const Dim& a, const Dim& b) {
  if (!a.known || !b.known) return unknown_from(a, b);
  if (a.sym >= 0 && b.sym >= 0 && a.sym != b.sym) return unknown_from(a, b);
  Dim r{true, a.sym >= 0 ? a.sym : b.sym, 0, 0};
  if (!add_ok(a.coef, b.coef, r.coef) || !add_ok(a.off, b.off, r.off)) return unknown_from(a, b);
  // S - S leaves coef 0; dropping the symbol makes it the plain number that is_const and
  // operator== expect.
  if (r.coef == 0) r.sym = -1;
  return r;
}

Dim operator-(const Dim& a, const Dim& b) {
  // Negating INT64_MIN would overflow.
  if (b.coef == INT64_MIN || b.off == INT64_MIN) return unknown_from(a, b);
  return a + Dim{b.known, b.sym, -b.coef, -b.off};
}
Dim unknown_of(const Dim& a, const Dim& b) { return unknown_from(a, b); }

Dim operator*(const Dim& a, const Dim& b) {
  if (!a.known || !b.known) return unknown_from(a, b);
  if (a.sym >= 0 && b.sym >= 0) return unknown_from(a, b);
  int64_t r;
  if (a.sym < 0 && b.sym < 0) return mul_ok(a.off, b.off, r) ? Dim::of(r) : Dim::unknown();
  const Dim& s = a.sym >= 0 ? a : b;
  int64_t k = a.sym >= 0 ? b.off : a.off;
  if (k == 0) return Dim::of(0);
  Dim d{true, s.sym, 0, 0};
  if (!mul_ok(s.coef, k, d.coef) || !mul_ok(s.off, k, d.off)) return Dim::depends_on(s.sym);
  return d;
}

static int64_t floordiv(int64_t a, int64_t b) {
  if (b == -1) return a == INT64_MIN ? INT64_MAX : -a;  // INT64_MIN / -1 does not exist
  int64_t q = a / b;
  // C++ division rounds toward zero: -7 / 2 gives -3 with a remainder, and the step down makes it
  // -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Dim div_floor(const Dim& a, const Dim& b) {
  if (!a.known || !b.is_const() || b.off == 0) return unknown_from(a, b);
  if (a.sym < 0) return Dim::of(floordiv(a.off, b.off));
  // S / 2 depends on whether S is even, so it has no exact form here. The INT64_MIN test keeps the
  // remainder and quotient by -1 from overflowing.
  if (a.coef == INT64_MIN || a.coef % b.off != 0) return Dim::depends_on(a.sym);
  // coef*S + off divided by k with coef divisible: floor(off/k) is exact for every S.
  Dim r{true, a.sym, a.coef / b.off, floordiv(a.off, b.off)};
  return r;
}

Dim div_ceil(const Dim& a, const Dim& b) {
  if (!b.is_const() || b.off == 0 || b.off == INT64_MIN) return unknown_from(a, b);
  // Adding b - 1 turns floor into ceiling for a positive divisor: 7 over 2 becomes 8 / 2 = 4, and
  // 2*S+1 over 2 becomes S+1.
  return div_floor(a + Dim::of(b.off - 1), b);
}

std::string dims_to_string(const DimVec& dims, const SymbolTable* table) {
  std::string s;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) s += ",";
    s += dims[i].to_string(table);
  }
  return s;
}

Dim product(const DimVec& dims, size_t from, size_t to) {
  Dim p = Dim::of(1);
  for (size_t i = from; i < dims.size() && i < to; ++i) p = p * dims[i];
  return p;
}

}  // namespace nuvela::onnx
