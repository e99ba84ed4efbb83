#pragma once
// Float-to-integer conversions that truncate toward zero and saturate at the target's range,
// with NaN giving 0. A plain cast is undefined out of range.
#include <cmath>
#include <concepts>
#include <limits>

namespace nuvela {

template <std::integral To, std::floating_point From>
constexpr To saturating_cast(From x) {
  if (std::isnan(x)) return 0;
  constexpr From lo = From(std::numeric_limits<To>::min());
  // The largest value of To may not be representable; compare against 2^digits instead.
  constexpr From hi_exclusive = From(2) * From(std::numeric_limits<To>::max() / 2 + 1);
  if (x <= lo) return std::numeric_limits<To>::min();
  if (x >= hi_exclusive) return std::numeric_limits<To>::max();
  return To(std::trunc(x));
}

}  // namespace nuvela
