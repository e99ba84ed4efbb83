#include "app/src/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace nuvela::app {

Json f32(float value) {
  if (!std::isfinite(value)) return Json();
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text - 1, value);
  if (ec != std::errc()) return Json(double(value));
  *end = '\0';
  // The double nearest to the float's shortest decimal form prints as that form again.
  return Json(std::strtod(text, nullptr));
}

}  // namespace nuvela::app
