// The symbolic dimension arithmetic that shape analysis rests on.
#include <gtest/gtest.h>

#include "platform/onnx/dim.h"

namespace nuvela::onnx {
namespace {

// A Dim stays exact while it is a multiple of one symbol plus a number; otherwise it becomes
// unknown, printed ?(S) when it still names a symbol. Division is exact when the divisor divides
// the coefficient: (4*S + 6) / 4 is S + floor(6/4), so S+1, whereas 2*S / 4 depends on whether S
// is even. Floor rounds downwards, so -3 / 2 is -2.
TEST(Dim, LinearInOneSymbolElseUnknown) {
  SymbolTable table;
  Symbol s = table.sym("S"), t = table.sym("T");
  Dim S = Dim::symbol(s);
  struct Case {
    const char* what;
    Dim got;
    std::string want;
  } cases[] = {
      {"causal conv: S + 2 - 3 + 1", S + Dim::of(2) - Dim::of(3) + Dim::of(1), "S"},
      {"reshape merge", S * Dim::of(256), "256*S"},
      {"reshape split back", div_floor(S * Dim::of(256), Dim::of(256)), "S"},
      {"a stride: known once S is", div_floor(S * Dim::of(2), Dim::of(4)), "?(S)"},
      {"division of an offset", div_floor(S * Dim::of(4) + Dim::of(6), Dim::of(4)), "S+1"},
      {"ceil division", div_ceil(Dim::of(7), Dim::of(2)), "4"},
      {"negative floor division", div_floor(Dim::of(-3), Dim::of(2)), "-2"},
      {"sum of one symbol", S + S, "2*S"},
      {"product of symbols", S * S, "?(S)"},
      {"two symbols", S + Dim::symbol(t), "?(S)"},
      {"after a stride", div_floor(S, Dim::of(2)) + Dim::of(1), "?(S)"},
      {"cancels to a number", (S + Dim::of(3)) - S, "3"},
      {"bound", (S * Dim::of(2) + Dim::of(1)).bind(s.id, 5), "11"},
      {"unknown spreads", Dim::unknown() + Dim::of(1), "?"},
  };
  // Compared as text because two unknown dims are unequal, so == could not confirm the "?" row.
  for (const Case& c : cases) EXPECT_EQ(c.got.to_string(&table), c.want) << c.what;
  EXPECT_TRUE((S + Dim::of(3)) - S == Dim::of(3));
  EXPECT_FALSE(Dim::unknown() == Dim::unknown()) << "two unknown dims are not known to be equal";
}

}  // namespace
}  // namespace nuvela::onnx
