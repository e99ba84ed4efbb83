#pragma once
// The tray icon "main" and its menu: off at start; the page switches it with "tray_set_state"
// after switching processing; the toggle item only asks the page to switch.
#include <string_view>

#include "app/src/app_handle.h"
#include "platform/core/error.h"

namespace nuvela::app::tray {

// The name the icon is published under in the desktop session.
inline constexpr std::string_view kItemId = "com.nuvela.desktop";

inline constexpr std::string_view kToggleId = "toggle";
inline constexpr std::string_view kShowId = "show";
inline constexpr std::string_view kAboutId = "about";
inline constexpr std::string_view kQuitId = "quit";

inline constexpr std::string_view kOnTooltip = "NUVELA — réduction de bruit active";
inline constexpr std::string_view kOffTooltip = "NUVELA — réduction de bruit coupée";
inline constexpr std::string_view kOnToggleText = "Couper la réduction de bruit";
inline constexpr std::string_view kOffToggleText = "Activer la réduction de bruit";
inline constexpr std::string_view kShowText = "Ouvrir NUVELA";
inline constexpr std::string_view kAboutText = "À propos de NUVELA";
inline constexpr std::string_view kQuitText = "Quitter NUVELA";

inline constexpr std::string_view kToggleEvent = "tray-toggle";
inline constexpr std::string_view kAboutEvent = "show-about";

// Builds the menu (toggle, separator, show, about, quit) and shows the icon in its off state,
// with on_tray_menu_event as the menu's handler. Runs on the main thread; `app` must outlive the
// icon. Errors: the picture or the item could not be made.
Status build_tray(AppHandle& app);

// Switches the icon, its tooltip and the toggle item's text. Without an icon: success. The error
// is the picture's (decoding or writing), and then nothing changes; the texts' failures are silent.
Status update_tray(bool on);

// The menu's handler: toggle asks the page to switch, show and about bring the window forward
// (about then tells the page), quit ends the process with 0; any other id does nothing.
void on_tray_menu_event(AppHandle& app, std::string_view id);

// Removes the icon (tests).
void remove_tray();

}  // namespace nuvela::app::tray
