#pragma once
// The program's icon in the notification area: a status-notifier item on the session bus (the
// desktop's panel shows it) with a picture, a title and a menu. Its pictures are compiled-in PNG
// files, decoded and written to a folder private to the process, where the panel reads them.
// The item has no tooltip of its own: the tooltip text is its title and its picture's description.
//
// Every call runs on the main thread: from another thread it is carried out there and waited for.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace nuvela::shell {

struct TrayPicture {
  std::string name;              // the picture file's name without ".png"
  std::span<const uint8_t> png;  // PNG file contents
};

struct TrayMenuEntry {
  std::string id;  // empty: a separator
  std::string text;
};

struct TraySettings {
  std::string item_id;  // the name the item is published under; unique within the session
  TrayPicture picture;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  // Called on the main thread with the id of the menu item the user picked.
  std::function<void(const std::string& item_id)> on_menu_item;
};

struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool has_alpha = false;
};

// Decodes PNG data; the error is the decoder's text.
Result<DecodedPicture> decode_tray_picture(std::span<const uint8_t> png);

class Tray {
 public:
  // Creates the item and shows it. Errors: the picture's decoding or writing, the menu.
  static Result<std::unique_ptr<Tray>> create(TraySettings settings);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Decodes the picture, writes it to the private folder and shows it; on failure the item keeps
  // its picture and the error is the decoder's or the file system's text.
  Status set_picture(const TrayPicture& picture);
  // The item's title and its picture's description.
  Status set_tooltip(const std::string& text);
  // Changes a menu item's text; an error when there is no item with that id.
  Status set_item_text(const std::string& id, const std::string& text);

  const std::filesystem::path& picture_folder() const;

 private:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvela::shell
