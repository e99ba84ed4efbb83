#pragma once
// A desktop of the test's own: a virtual display (Xvfb), a private session bus, and a panel's
// status-notifier watcher on that bus, so that a tray icon registers and can be read and clicked
// over D-Bus the way a panel does. Everything ends with the fixture.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuvela::app::testing {

// Runs the main context until `done` or the deadline; true when done.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

class ChildProcess {
 public:
  // Starts argv with `fd` of a fresh pipe as descriptor `child_fd`; returns the pipe's first line.
  std::optional<std::string> start(std::vector<std::string> argv, int child_fd) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ends with the test process, however that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(fds[1], child_fd);
      int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return std::nullopt;
    }
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buf[256];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    ::close(fds[0]);
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    return std::nullopt;
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// The panel's side: owns org.kde.StatusNotifierWatcher and records the items that register.
class FakeWatcher {
 public:
  struct Item {
    std::string service;
    std::string path;
  };

  bool start(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      g_clear_error(&error);
      return false;
    }
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "</interface></node>";
    node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeWatcher*>(data);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const char* arg = nullptr;
            g_variant_get(params, "(&s)", &arg);
            std::string a = arg ? arg : "";
            // An item names its object path (on the sender's connection) or its bus name.
            if (!a.empty() && a[0] == '/') self->items.push_back({sender, a});
            else self->items.push_back({a, "/StatusNotifierItem"});
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
           gpointer data) -> GVariant* {
          auto* self = static_cast<FakeWatcher*>(data);
          std::string p = property;
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
          for (auto& i : self->items) g_variant_builder_add(&b, "s", (i.service + i.path).c_str());
          return g_variant_builder_end(&b);
        },
        nullptr,
        {}};
    if (!g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this,
                                           nullptr, nullptr))
      return false;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

  ~FakeWatcher() {
    if (connection_) g_object_unref(connection_);
    if (node_) g_dbus_node_info_unref(node_);
  }

  // A call from the panel's connection, answered while the main context runs; null on failure.
  GVariant* call(const std::string& service, const std::string& path, const char* interface, const char* method,
                 GVariant* args, const char* reply_type) {
    struct Pending {
      GVariant* reply = nullptr;
      bool done = false;
    } pending;
    g_dbus_connection_call(
        connection_, service.c_str(), path.c_str(), interface, method, args,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          p->done = true;
        },
        &pending);
    pump_until([&] { return pending.done; });
    return pending.reply;
  }

  // The item's property as text (strings and object paths); nullopt when it cannot be read.
  std::optional<std::string> item_text(const Item& item, const char* property) {
    GVariant* reply = call(item.service, item.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), "(v)");
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::string> text;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
      text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

  struct MenuEntry {
    int id = 0;
    std::string label;
    bool separator = false;
  };
  // The item's menu as the panel reads it, top level, in order.
  std::vector<MenuEntry> menu(const Item& item) {
    std::vector<MenuEntry> entries;
    auto menu_path = item_text(item, "Menu");
    if (!menu_path) return entries;
    GVariant* reply = call(item.service, *menu_path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!reply) return entries;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry e;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
      const char* s = nullptr;
      if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
      if (g_variant_lookup(props, "type", "&s", &s)) e.separator = std::string(s) == "separator";
      entries.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
  }

  // Clicks the menu entry with this label, as a panel does.
  bool click(const Item& item, const std::string& label) {
    auto menu_path = item_text(item, "Menu");
    if (!menu_path) return false;
    for (const MenuEntry& e : menu(item)) {
      if (e.label != label) continue;
      GVariant* reply = call(item.service, *menu_path, "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
      if (!reply) return false;
      g_variant_unref(reply);
      return true;
    }
    return false;
  }

  std::vector<Item> items;

 private:
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
};

// Xvfb, a session bus and the watcher, with GTK initialised on that display. One per process.
class DesktopSession {
 public:
  bool start() {
    scratch_ = std::filesystem::temp_directory_path() / ("nuvela-tray-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch_ / "run");
    std::filesystem::permissions(scratch_ / "run", std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (scratch_ / "run").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    auto display = xvfb_.start({"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"}, 3);
    if (!display) return false;
    ::setenv("DISPLAY", (":" + *display).c_str(), 1);
    auto address = bus_.start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, 1);
    if (!address) return false;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    if (!gtk_init_check(nullptr, nullptr)) return false;
    return watcher.start(*address);
  }
  ~DesktopSession() {
    std::error_code ec;
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ec);
  }

  FakeWatcher watcher;

 private:
  std::filesystem::path scratch_;
  ChildProcess xvfb_;
  ChildProcess bus_;
};

// The process's one desktop, started on first use and left running until the process ends (GTK
// and the session bus connection cannot move to another). Null when it could not start.
inline DesktopSession* shared_desktop() {
  static DesktopSession* desktop = [] {
    static DesktopSession* d = new DesktopSession();
    // Its display and bus end with the process by themselves; the scratch folder goes here.
    std::atexit([] { d->~DesktopSession(); });
    if (!d->start()) return static_cast<DesktopSession*>(nullptr);
    return d;
  }();
  return desktop;
}

// A test suite on that desktop: each of its tests fails at once when there is none.
class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop = shared_desktop(); }
  void SetUp() override { ASSERT_TRUE(desktop != nullptr) << "no virtual display or session bus"; }

  static inline DesktopSession* desktop = nullptr;
};

}  // namespace nuvela::app::testing
