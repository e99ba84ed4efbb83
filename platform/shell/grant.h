#pragma once
// The page's access to platform calls ("plugin:NAME|command"): the keys granted to the window
// "main" showing our own page. Everything else is refused. The program's own commands are not
// platform calls and are not subject to this list.
#include <span>
#include <string_view>

namespace nuvela::shell {

inline constexpr std::string_view kPlatformPrefix = "plugin:";

bool is_platform_call(std::string_view command);
// Whether a platform call is granted to the given window label for local content.
bool platform_call_granted(std::string_view key, std::string_view window_label, bool local_content);
// The granted keys (93).
std::span<const std::string_view> granted_platform_calls();

}  // namespace nuvela::shell
