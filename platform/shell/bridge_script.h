#pragma once
// The script injected into our page at document start: it publishes window.__NUVELA__ (command
// calls, event listening, showing the window, the version) over the script message handler
// "nuvela", and receives the back end's events as a JSON text that it parses itself.
#include <string_view>

namespace nuvela::shell {

inline constexpr std::string_view kMessageHandler = "nuvela";
// The function the back end calls with one argument, `message`, a JSON text
// {"event": name, "payload": value, "target": listener id or null}.
inline constexpr std::string_view kEventFunction = "__NUVELA_EVENT__";

std::string_view bridge_script();

}  // namespace nuvela::shell
