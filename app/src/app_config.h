#pragma once
// The program's compiled-in configuration: identity, the window, the page's security policy and
// the updater's settings.
#include <string_view>

namespace nuvela::app {

inline constexpr std::string_view kProductName = "NUVELA";
inline constexpr std::string_view kVersion = "0.3.3";
inline constexpr std::string_view kIdentifier = "com.nuvela.desktop";

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "NUVELA";
inline constexpr int kWindowWidth = 380, kWindowHeight = 760;
inline constexpr int kWindowMinWidth = 380, kWindowMinHeight = 480, kWindowMaxWidth = 380;
inline constexpr std::string_view kStartPage = "index.html";

// The page talks to the program only through the bridge's message handler, never over the network,
// so it may connect nowhere.
inline constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'none'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// Where the updater reads the update manifest: the vendor's service followed by this pattern.
inline constexpr std::string_view kUpdatePathPattern = "/update/{{target}}/{{arch}}/{{current_version}}";

}  // namespace nuvela::app
