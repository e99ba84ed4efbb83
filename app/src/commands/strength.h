#pragma once
// The page's strength names and the engine's codes: "low" 0, "medium" 1, "high" 2, "auto" 3.
#include <cstdint>
#include <optional>
#include <string_view>

namespace nuvela::commands {

inline constexpr uint8_t kStrengthAuto = 3;

// Exact, case-sensitive; anything else is none.
inline std::optional<uint8_t> strength_code(std::string_view name) {
  if (name == "low") return 0;
  if (name == "medium") return 1;
  if (name == "high") return 2;
  if (name == "auto") return kStrengthAuto;
  return std::nullopt;
}

}  // namespace nuvela::commands
