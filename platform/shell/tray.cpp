/*
 * Builds the tray icon from an AppIndicator, a GTK menu and a folder of PNG files that the
 * indicator loads by name. Creation writes the first picture, builds the menu, then makes the
 * indicator and activates it last; later changes update the stored name or text and push both to
 * the indicator again. Creation, changes and destruction go through one helper that moves the work
 * to the main thread and blocks until it is done, which is why the shared state has no lock. The
 * folder lives as long as the tray and is deleted with it.
 */
#include "platform/shell/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <map>
#include <system_error>

namespace nuvela::shell {
namespace {

// Runs `fn` on the thread that owns the main context: here when that is us or nobody, else on
// the main loop, waiting for the result.
template <typename F>
auto on_main_thread(F fn) -> decltype(fn()) {
  // Acquiring also succeeds when this thread already owns the context, so calls may nest; each
  // success needs its own release. When another thread owns it, the work is queued there and this
  // thread blocks, so the main thread must not be waiting for the caller at that moment.
  GMainContext* context = g_main_context_default();
  if (g_main_context_acquire(context)) {
    auto result = fn();
    g_main_context_release(context);
    return result;
  }
  using R = decltype(fn());
  // The job lives on the heap and is deleted by the callback. Because the caller waits for the
  // result, `fn` may capture the caller's locals by reference.
  struct Job {
    F fn;
    std::promise<R> done;
  };
  auto* job = new Job{std::move(fn), {}};
  // Taken before the job is handed over: once invoked, it may already be deleted.
  std::future<R> result = job->done.get_future();
  g_main_context_invoke(
      context,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->done.set_value(j->fn());
        delete j;
        return G_SOURCE_REMOVE;
      },
      job);
  return result.get();
}

// Owns one reference to a pixbuf and drops it on every way out, early error returns included.
struct PixbufHandle {
  GdkPixbuf* pixbuf = nullptr;
  ~PixbufHandle() {
    if (pixbuf) g_object_unref(pixbuf);
  }
};

// Fills `out` only on success. Data the loader accepts without yielding a picture also counts as a
// failure, with the fallback text below.
Status decode(std::span<const uint8_t> png, PixbufHandle& out) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  bool ok = loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (ok) {
    out.pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it returns, so without a reference of our own it would go away
    // with the loader.
    if (out.pixbuf) g_object_ref(out.pixbuf);
    ok = out.pixbuf != nullptr;
  } else if (loader) {
    // A loader has to be closed before its last reference is dropped. The null error argument
    // keeps the first failure's message.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  std::string text = error ? error->message : "the picture could not be decoded";
  g_clear_error(&error);
  if (loader) g_object_unref(loader);
  if (!ok) return Error(text);
  return {};
}

// A fresh folder of our own (mode 0700) in the user's runtime folder, else in the temporary one.
Result<std::filesystem::path> make_picture_folder(const std::string& item_id) {
  // A runtime folder that is unset, empty or relative is passed over. With /run/user/1000 and the
  // item id "demo" the pattern is /run/user/1000/demo-tray-XXXXXX, and mkdtemp replaces the X's in
  // place, so `pattern` then holds the real path.
  std::filesystem::path base;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') base = run;
  else base = g_get_tmp_dir();
  std::string pattern = (base / (item_id + "-tray-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    return Error("Cannot create the tray's picture folder",
                 Error(std::error_code(errno, std::generic_category()).message()));
  }
  return std::filesystem::path(pattern);
}

}  // namespace

Result<DecodedPicture> decode_tray_picture(std::span<const uint8_t> png) {
  PixbufHandle picture;
  if (Status s = decode(png, picture); !s) return s.take_error();
  return DecodedPicture{gdk_pixbuf_get_width(picture.pixbuf), gdk_pixbuf_get_height(picture.pixbuf),
                        bool(gdk_pixbuf_get_has_alpha(picture.pixbuf))};
}

// Holds a reference of its own to the bus, the indicator and the menu. The widgets in `items` are
// borrowed from the menu and are valid only as long as it is.
struct Tray::Impl {
  GDBusConnection* session_bus = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items;
  std::function<void(const std::string&)> on_menu_item;
  std::filesystem::path folder;
  std::string picture_name;
  std::string tooltip;

  ~Impl() {
    // Creation can stop at any step, so each member may still be unset here. The icon is hidden
    // before its pictures are deleted, and the error code keeps a failed removal from throwing out
    // of the destructor.
    if (indicator) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu) g_object_unref(menu);
    if (session_bus) g_object_unref(session_bus);
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }

  // Decodes, then writes the picture beside the others under a temporary name and renames it
  // into place, so the panel never reads half a file.
  Status write_picture(const TrayPicture& picture) {
    PixbufHandle decoded;
    // Decoding comes first, so bad data leaves no file behind. What is saved is the decoded
    // picture encoded again, not the bytes passed in.
    if (Status s = decode(picture.png, decoded); !s) return s;
    const auto final_path = folder / (picture.name + ".png");
    const auto temp_path = folder / (picture.name + ".png.new");
    GError* error = nullptr;
    if (!gdk_pixbuf_save(decoded.pixbuf, temp_path.c_str(), "png", &error, nullptr)) {
      std::string text = error ? error->message : "the picture could not be written";
      g_clear_error(&error);
      ::unlink(temp_path.c_str());
      return Error(text);
    }
    std::error_code ec;
    std::filesystem::rename(temp_path, final_path, ec);
    if (ec) {
      ::unlink(temp_path.c_str());
      return Error(ec.message());
    }
    return {};
  }

  // Passes the name without ".png"; the indicator looks it up in the folder it was created with.
  // The tooltip goes along as the picture's description.
  void show_picture() { app_indicator_set_icon_full(indicator, picture_name.c_str(), tooltip.c_str()); }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  // The helper stores the result of `fn` in a variable, so it cannot return void; the 0 is only
  // there for that.
  on_main_thread([this] {
    impl_.reset();
    return 0;
  });
}

Result<std::unique_ptr<Tray>> Tray::create(TraySettings settings) {
  return on_main_thread([&settings]() -> Result<std::unique_ptr<Tray>> {
    auto impl = std::make_unique<Impl>();
    Result<std::filesystem::path> folder = make_picture_folder(settings.item_id);
    if (!folder) return folder.take_error();
    impl->folder = folder.value();
    if (Status s = impl->write_picture(settings.picture); !s) return s.take_error();
    impl->picture_name = settings.picture.name;
    impl->tooltip = settings.tooltip;
    impl->on_menu_item = std::move(settings.on_menu_item);

    impl->menu = gtk_menu_new();
    // A new menu has a floating reference; sinking it makes it ours, to be dropped in the
    // destructor.
    g_object_ref_sink(impl->menu);
    for (const TrayMenuEntry& entry : settings.menu) {
      GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
      if (!entry.id.empty()) {
        // Separators are never entered, so they cannot be renamed. If two entries share an id,
        // both report it when picked, but a text change reaches only the later one.
        impl->items[entry.id] = item;
        // The item keeps its own copy of the id, freed with it, because `settings` is gone by the
        // time the user clicks.
        g_object_set_data_full(G_OBJECT(item), "nuvela-item-id", g_strdup(entry.id.c_str()), g_free);
        // The handler gets the address of the Impl, which stays the same when its unique_ptr moves
        // into the Tray below.
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer data) {
                           auto* self = static_cast<Impl*>(data);
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(menu_item), "nuvela-item-id"));
                           if (self->on_menu_item && id) self->on_menu_item(id);
                         }),
                         impl.get());
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
    }
    gtk_widget_show_all(impl->menu);

    // The indicator starts watching for the panel's watcher and asks for the session bus at the
    // same time, and drops the watcher for good when it appears before the bus has arrived. With
    // the bus connected beforehand, its own request needs no round trip to the bus, and the
    // watcher's appearance, which needs one, comes after it. Without a bus it falls back by itself.
    impl->session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    impl->indicator = app_indicator_new_with_path(settings.item_id.c_str(), impl->picture_name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, impl->folder.c_str());
    if (!impl->indicator) return Error("Cannot create the tray icon");
    app_indicator_set_title(impl->indicator, impl->tooltip.c_str());
    impl->show_picture();
    app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
    // Activated last, when the picture, title and menu are in place, so the panel never shows an
    // incomplete item.
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
  });
}

Status Tray::set_picture(const TrayPicture& picture) {
  return on_main_thread([this, &picture]() -> Status {
    // The name changes only after the file is in place, so a failure leaves the current picture
    // showing. Files of earlier pictures stay in the folder until the tray is destroyed.
    if (Status s = impl_->write_picture(picture); !s) return s;
    impl_->picture_name = picture.name;
    impl_->show_picture();
    return {};
  });
}

Status Tray::set_tooltip(const std::string& text) {
  return on_main_thread([this, &text]() -> Status {
    impl_->tooltip = text;
    app_indicator_set_title(impl_->indicator, text.c_str());
    // The picture's description is sent only together with the picture, so the same picture is set
    // again with the new text.
    impl_->show_picture();
    return {};
  });
}

Status Tray::set_item_text(const std::string& id, const std::string& text) {
  return on_main_thread([this, &id, &text]() -> Status {
    auto it = impl_->items.find(id);
    if (it == impl_->items.end()) return Error("No tray menu item '" + id + "'");
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    return {};
  });
}

// Needs no move to the main thread: the folder is set during creation and not changed afterwards.
// The reference is valid as long as the Tray.
const std::filesystem::path& Tray::picture_folder() const { return impl_->folder; }

}  // namespace nuvela::shell
