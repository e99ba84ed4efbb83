/*
 * Keeps the one tray icon in a mutex-guarded shared pointer, and switches its picture and texts
 * together. Menu choices arrive as item ids and become page events, a raised window or the end of
 * the process.
 */
#include "app/src/tray.h"

#include <memory>
#include <mutex>
#include <string>

#include "app/src/tray_icons.h"
#include "platform/shell/tray.h"

namespace nuvela::app::tray {
namespace {

std::mutex tray_mutex;
std::shared_ptr<shell::Tray> the_tray;  // the icon "main", once built

// Hands out a copy, so the icon stays alive for the caller even if remove_tray() runs meanwhile.
std::shared_ptr<shell::Tray> current_tray() {
  std::lock_guard lock(tray_mutex);
  return the_tray;
}

shell::TrayPicture picture(bool on) {
  if (on) return {"nuvela-tray-on", on_picture_png()};
  return {"nuvela-tray-off", off_picture_png()};
}

}  // namespace

Status build_tray(AppHandle& app) {
  shell::TraySettings settings;
  settings.item_id = std::string(kItemId);
  settings.picture = picture(false);
  settings.tooltip = std::string(kOffTooltip);
  // The toggle starts with the switch-on text to match the off picture; the pair of empty strings
  // is the separator.
  settings.menu = {{std::string(kToggleId), std::string(kOffToggleText)},
                   {"", ""},
                   {std::string(kShowId), std::string(kShowText)},
                   {std::string(kAboutId), std::string(kAboutText)},
                   {std::string(kQuitId), std::string(kQuitText)}};
  settings.on_menu_item = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  Result<std::unique_ptr<shell::Tray>> made = shell::Tray::create(std::move(settings));
  if (!made) return made.take_error();
  std::lock_guard lock(tray_mutex);
  the_tray = std::move(made.value());
  return {};
}

Status update_tray(bool on) {
  std::shared_ptr<shell::Tray> tray = current_tray();
  // The toggle item belongs to the icon's menu: without an icon there is nothing to change.
  if (!tray) return {};
  // The picture goes first: returning on its failure leaves the tooltip and toggle text matching
  // the old state.
  if (Status s = tray->set_picture(picture(on)); !s) return s;
  (void)tray->set_tooltip(std::string(on ? kOnTooltip : kOffTooltip));
  (void)tray->set_item_text(std::string(kToggleId), std::string(on ? kOnToggleText : kOffToggleText));
  return {};
}

void on_tray_menu_event(AppHandle& app, std::string_view id) {
  if (id == kToggleId) {
    app.events().emit(kToggleEvent, Json());
  } else if (id == kShowId) {
    app.show_main_window();
  } else if (id == kAboutId) {
    app.show_main_window();
    app.events().emit(kAboutEvent, Json());
  } else if (id == kQuitId) {
    app.exit(0);
  }
}

void remove_tray() {
  // Declared outside the locked block so that, if this is the last reference, the icon is
  // destroyed after the mutex is released.
  std::shared_ptr<shell::Tray> old;
  {
    std::lock_guard lock(tray_mutex);
    old = std::move(the_tray);
  }
}

}  // namespace nuvela::app::tray
