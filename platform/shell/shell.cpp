/*
 * Runs the desktop window around a web page: a GTK application hosts one WebKit view whose files
 * come from memory through a custom URI scheme. Calls from the page arrive on the main thread;
 * platform calls are answered there, while the program's own commands go through a queue to a
 * single worker thread, and their answers are sent back on the main thread. Events reach the page
 * as a JSON text handed to a page function. Shared state sits in one static object that run_shell
 * fills before the application starts. The queue stays shut until the setup hook has succeeded.
 */
#include "platform/shell/shell.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/file.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/core/log.h"
#include "platform/core/thread.h"
#include "platform/shell/app_data.h"
#include "platform/shell/bridge_script.h"
#include "platform/shell/grant.h"
#include "platform/shell/launch_args.h"

namespace nuvela::shell {
namespace {

constexpr const char* kLog = "nuvela::shell";
// The event whose last payload waits for the page's first listener when nobody listened yet.
constexpr std::string_view kStickyEvent = "update-available";

// Page calls of the program's own commands, in arrival order, on one thread that starts handing
// them over once the setup hook has returned.
class CommandThread {
 public:
  struct Item {
    std::string name;
    Json args;
    Respond respond;
  };

  // handler_ is set before the thread exists, so the loop may read it without the lock. The thread
  // is detached and keeps using this object, which must therefore live until the process ends; the
  // static ShellState gives it that lifetime.
  void start(std::function<bool(std::string, Json, Respond)> handler) {
    handler_ = std::move(handler);
    auto t = spawn_named("nuvela-commands", [this] { loop(); });
    if (!t.ok()) {
      std::fprintf(stderr, "unable to start the command thread: %s\n", t.error().chain().c_str());
      std::fflush(nullptr);
      _exit(101);
    }
    t.value().detach();
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    wake_.notify_all();
  }
  void push(Item item) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(item));
    wake_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      Item item;
      {
        // The lock covers only the taking of an item. The handler runs outside it, so a slow
        // command delays later commands but does not block the main thread in push.
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return open_ && !queue_.empty(); });
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      // Name and responder are copied before the originals are moved away, because both are needed
      // again when the handler returns false.
      const std::string name = item.name;
      Respond respond = item.respond;
      if (!handler_(std::move(item.name), std::move(item.args), std::move(item.respond)))
        respond(false, Json("command " + name + " not found"));
    }
  }

  std::function<bool(std::string, Json, Respond)> handler_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool open_ = false;
};

struct ShellState {
  ShellConfig config;
  ShellHooks hooks;
  bool automation = false;
  std::filesystem::path app_data;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool setup_done = false;
  CommandThread commands;
  // Main thread only.
  std::map<std::string, std::set<int64_t>, std::less<>> listeners;
  // Builds the values replies carry. Kept for the program's life: a script message's own
  // context, kept past its handler and released later, tears down its engine in the middle of
  // other script work and crashes the process.
  JSCContext* reply_context = nullptr;
  // Only the newest payload is held; it is handed to the first page listener and then cleared, so
  // later listeners do not get it.
  std::optional<Json> pending_sticky;
};

ShellState* g_shell = nullptr;

// Runs `fn` on the main thread (at once when called there).
void on_main(std::function<void()> fn) {
  // GLib passes a single pointer, so the function object moves to the heap and is deleted by the
  // notify callback once it has run. A call from another thread can return before fn has run, so
  // fn must own what it uses.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  exit_process(101);
}

// The character after the origin must be a slash or the end of the text. A bare prefix test would
// also accept an address whose host merely begins with our host's name.
bool is_our_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(kOrigin) && (u.size() == kOrigin.size() || u[kOrigin.size()] == '/');
}

// ---- page to back end -------------------------------------------------------------------------

void send_to_page(std::string_view event, const Json& payload, std::optional<int64_t> target) {
  if (!g_shell->view) return;
  Json message = Json::object();
  message["event"] = event;
  message["payload"] = payload;
  message["target"] = target ? Json(*target) : Json();
  const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  // The text is passed as a named argument rather than pasted into the script source, so quotes
  // and line breaks in a payload cannot alter the code. JSON escapes control characters, so
  // c_str() does not cut the text at an embedded NUL.
  g_variant_dict_insert(&args, "message", "s", text.c_str());
  const std::string body = "window." + std::string(kEventFunction) + "(message);";
  webkit_web_view_call_async_javascript_function(g_shell->view, body.c_str(), -1, g_variant_dict_end(&args), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

// Runs on the main thread, where the listeners and the view are used without a lock. The literal
// true for local content holds because on_script_message has already compared the view's address
// with our origin. Work that must follow the reply is returned through after_reply instead of
// being done here.
Result<Json> platform_call(const std::string& key, const Json& args, std::function<void()>& after_reply) {
  if (!platform_call_granted(key, g_shell->config.window.label, true)) return Error(key + " not allowed");
  auto text_arg = [&](const char* name) -> std::string {
    auto it = args.find(name);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto id_arg = [&](const char* name) -> std::optional<int64_t> {
    auto it = args.find(name);
    if (it == args.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
  };
  if (key == "plugin:event|listen") {
    std::string event = text_arg("event");
    auto id = id_arg("handler");
    if (event.empty() || !id) return Error("invalid arguments of " + key);
    g_shell->listeners[event].insert(*id);
    // With listener id 7 and a waiting payload, the reply 7 goes out first and the payload
    // follows, addressed to id 7 alone.
    if (event == kStickyEvent && g_shell->pending_sticky) {
      Json payload = std::move(*g_shell->pending_sticky);
      g_shell->pending_sticky.reset();
      int64_t target = *id;
      after_reply = [event, payload, target] { send_to_page(event, payload, target); };
    }
    return Json(*id);
  }
  if (key == "plugin:event|unlisten") {
    auto it = g_shell->listeners.find(text_arg("event"));
    // Removing an unknown event or id is not an error; the answer is null in either case.
    if (auto id = id_arg("eventId"); it != g_shell->listeners.end() && id) it->second.erase(*id);
    return Json();
  }
  if (key == "plugin:window|show") {
    std::string label = text_arg("label");
    if (!label.empty() && label != g_shell->config.window.label) return Error("window " + label + " not found");
    show_main_window();
    return Json();
  }
  if (key == "plugin:app|version") return Json(g_shell->config.version);
  if (key == "plugin:app|name") return Json(g_shell->config.product);
  if (key == "plugin:app|identifier") return Json(g_shell->config.identifier);
  return Error(key + " is not available");
}

// Main thread only.
void finish_reply(WebKitScriptMessageReply* reply, bool ok, const Json& value) {
  // Uses up the reference that on_script_message took, so it must run exactly once for each reply.
  // Even a failed command is returned as a normal value; the envelope's ok field tells the page
  // which it is.
  if (!g_shell->reply_context) g_shell->reply_context = jsc_context_new();
  const std::string envelope = encode_envelope(ok, value);
  JSCValue* v = jsc_value_new_string(g_shell->reply_context, envelope.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(reply);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // Only our own page in the main view may call; the bridge is injected into its top frame only.
  if (!g_shell->view || !is_our_page(webkit_web_view_get_uri(g_shell->view))) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  // The reply can outlive this handler, since a command may answer much later from another thread,
  // so it needs a reference of its own.
  WebKitScriptMessageReply* pending = webkit_script_message_reply_ref(reply);
  Json message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    // Parsing with exceptions off turns bad text into a discarded value, which is not an object. A
    // message that is not a string stays null, so both end in the same malformed answer below.
    message = Json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    finish_reply(pending, false, Json("malformed call"));
    return TRUE;
  }
  std::string name = message["cmd"].get<std::string>();
  Json args = message.contains("args") ? message["args"] : Json::object();
  if (is_platform_call(name)) {
    std::function<void()> after_reply;
    Result<Json> r = platform_call(name, args, after_reply);
    finish_reply(pending, r.ok(), r.ok() ? r.value() : Json(r.error().message()));
    if (after_reply) after_reply();
    return TRUE;
  }
  // The command thread keeps one copy of the responder and the handler gets another; both share
  // this flag. If a handler answers and then returns false, the late "not found" finds the flag
  // set and is ignored, and the reply is not released twice.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Respond respond = [pending, answered](bool ok, Json v) {
    if (answered->exchange(true)) return;  // one answer per call
    on_main([pending, ok, v = std::move(v)] { finish_reply(pending, ok, v); });
  };
  g_shell->commands.push({std::move(name), std::move(args), std::move(respond)});
  return TRUE;
}

// ---- assets -----------------------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const AssetTable* table = g_shell->config.assets;
  std::optional<std::string> key;
  if (is_our_page(uri) && table) key = resolve_asset_path(*table, webkit_uri_scheme_request_get_path(request));
  std::optional<std::vector<uint8_t>> bytes;
  if (key) bytes = asset_bytes(*table, *key);
  NV_DEBUG(kLog, "Page request", {"uri", uri ? uri : ""}, {"asset", key ? *key : std::string()});
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The type follows the resolved key, not the requested path: a request for /settings answered
  // with /index.html must be sent as HTML and get the policy.
  const std::string_view mime = mime_type(*key);
  // The bytes are not copied again: GBytes points into the heap vector and deletes it when the
  // last reference, which may be the stream's, goes away.
  auto* data = new std::vector<uint8_t>(std::move(*bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(data->data(), data->size(),
                                              [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, data);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(gbytes)));
  webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  if (mime == "text/html") {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string policy = policy_with_hashes(g_shell->config.policy, asset_hashes(*table, *key));
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "Content-Type", "text/html; charset=utf-8");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// ---- window -----------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!is_our_page(uri)) {
      NV_WARN(kLog, "Navigation away from the page refused", {"uri", uri ? uri : ""});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Commit is the point where the old document is replaced. If its ids stayed, emit_event would
// count a sticky event as heard though the new page has no listener yet, and would not keep it.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // A new document starts without listeners.
  if (event == WEBKIT_LOAD_COMMITTED) g_shell->listeners.clear();
}

// TRUE stops GTK from destroying the window, so the window and view pointers in g_shell stay valid
// and show_main_window can bring it back.
gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);  // closing only hides; the program lives on
  return TRUE;
}

WebKitWebView* create_window() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string script(bridge_script());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, user_script);
  webkit_user_script_unref(user_script);
  const std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler.c_str(), nullptr);
  g_signal_connect(ucm, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_script_message),
                   nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_shell->context,
                                            "user-content-manager", ucm, "is-controlled-by-automation",
                                            gboolean(g_shell->automation), nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;  // no new windows
                   }),
                   nullptr);
  if (g_shell->automation) {
    // The driver ends its session by closing the view: end the program with it.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { exit_process(0); }), nullptr);
  }

  const WindowSettings& w = g_shell->config.window;
  GtkWidget* window = gtk_application_window_new(g_shell->app);
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  hints.max_width = w.max_width;
  // GDK_HINT_MAX_SIZE covers both directions, so a height limit must be given along with the
  // width; the largest 16-bit value leaves the height practically free.
  hints.max_height = G_MAXSHORT;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));  // the window itself stays hidden until shown
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  // Stored before the load begins, because script messages are refused and events dropped while
  // view is null.
  g_shell->window = window;
  g_shell->view = view;

  const std::string url = std::string(kOrigin) + "/" + g_shell->config.start_page;
  webkit_web_view_load_uri(view, url.c_str());
  return view;
}

void run_setup_hook() {
  // The flag is raised before the hook runs, so a second call does nothing, even one made from
  // inside the hook. The queue opens only after success; a page command that arrives earlier waits
  // in it, and a failed setup ends the process with 101.
  if (g_shell->setup_done) return;
  g_shell->setup_done = true;
  if (g_shell->hooks.setup) {
    Status s = g_shell->hooks.setup();
    if (!s) fatal("Failed to setup app: " + s.error().message());
  }
  g_shell->commands.open();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "nuvela");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                     if (g_shell->view) return g_shell->view;
                     WebKitWebView* view = create_window();
                     // Setup waits for an idle turn of the main loop, so the session receives its
                     // view first.
                     g_idle_add([](gpointer) -> gboolean {
                       run_setup_hook();
                       return G_SOURCE_REMOVE;
                     }, nullptr);
                     return view;
                   }),
                   nullptr);
}

// GApplication emits startup only in the primary instance, so a second start that is handed over
// does not reach the folders or the window.
void on_startup(GApplication* app, gpointer) {
  auto dir = resolve_app_data_dir(g_shell->config.identifier);
  if (!dir) fatal(dir.error().message());
  g_shell->app_data = dir.value();
  const auto web_data = g_shell->app_data / "webview" / "data";
  const auto web_cache = g_shell->app_data / "webview" / "cache";
  for (const auto& d : {g_shell->app_data, web_data, web_cache})
    if (Status s = ensure_private_dir(d); !s) fatal(s.error().chain());
  g_application_hold(app);  // hiding the window does not end the program

  // Local storage and the rest of the page's data persist in the app-data folder.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
  g_shell->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(g_shell->context, scheme.c_str(), on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(g_shell->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());

  // Under automation no window is made here; it is created when the driver asks for a view.
  if (g_shell->automation) {
    webkit_web_context_set_automation_allowed(g_shell->context, TRUE);
    g_signal_connect(g_shell->context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    return;
  }
  create_window();
  g_idle_add([](gpointer) -> gboolean {
    run_setup_hook();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer) {
  // A second start of the program: show the running window, whatever its arguments.
  if (g_application_command_line_get_is_remote(cl)) show_main_window();
  return 0;
}

// Without a session bus, a lock file keeps a second copy from running. It is closed on exec.
bool take_instance_lock(const ShellConfig& config) {
  std::filesystem::path dir;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
    dir = run;
  } else {
    auto d = resolve_app_data_dir(config.identifier);
    if (!d) fatal(d.error().message());
    if (Status s = ensure_private_dir(d.value()); !s) fatal(s.error().chain());
    dir = d.value();
  }
  const auto path = dir / (config.identifier + ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    NV_WARN(kLog, "Cannot open the single-instance lock; running anyway", {"path", path.string()});
    return true;
  }
  // The kernel drops the lock when the process ends, even after a crash, so a leftover file does
  // not block the next start. LOCK_NB makes a second copy fail at once instead of waiting.
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;  // the descriptor stays open for the process's life
}

}  // namespace

void run_shell(ShellConfig config, ShellHooks hooks) {
  static ShellState state;
  g_shell = &state;
  state.config = std::move(config);
  state.hooks = std::move(hooks);
  const auto args = process_args();
  state.automation = has_flag(args, "--automation");
  state.commands.start(state.hooks.command);

  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (state.automation) {
    // An automated run stays separate from a copy already running, instead of handing its command
    // line over and ending.
    flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  } else {
    GError* error = nullptr;
    // A probe only: with a session bus GApplication finds a running copy by its identifier and
    // forwards the second start, so no lock is needed. Without one, uniqueness is switched off and
    // the file lock takes over.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
      g_object_unref(bus);
    } else {
      g_clear_error(&error);
      flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
      if (!take_instance_lock(state.config)) {
        NV_WARN(kLog, "NUVELA is already running but cannot be reached to show its window");
        exit_process(0);
      }
    }
  }
  state.app = gtk_application_new(state.config.identifier.c_str(), flags);
  g_signal_connect(state.app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(state.app, "command-line", G_CALLBACK(on_command_line), nullptr);
  // Our arguments are read by the program itself; the running instance needs none of them.
  std::string program = args.empty() ? std::string("nuvela") : args[0];
  // GTK gets the program name alone, so it does not try to interpret --automation.
  char* argv[] = {program.data(), nullptr};
  // Threads of the program still run when the loop ends: the process ends here, with nothing torn
  // down behind them.
  exit_process(g_application_run(G_APPLICATION(state.app), 1, argv));
}

void emit_event(std::string_view event, const Json& payload) {
  // Name and payload are copied into the closure, as a call from another thread can return before
  // the event is sent. An unheard sticky event is both kept and sent; in the page, deliver ignores
  // it when no handler is registered.
  on_main([name = std::string(event), payload] {
    if (!g_shell) return;
    auto it = g_shell->listeners.find(name);
    const bool heard = it != g_shell->listeners.end() && !it->second.empty();
    if (name == kStickyEvent && !heard) g_shell->pending_sticky = payload;
    send_to_page(name, payload, std::nullopt);
  });
}

void show_main_window() {
  on_main([] {
    if (!g_shell || !g_shell->window) return;
    GtkWindow* w = GTK_WINDOW(g_shell->window);
    // Show handles a hidden window, deiconify a minimised one and present one behind others.
    // Before create_window has run, the call has no effect.
    gtk_widget_show(g_shell->window);
    gtk_window_deiconify(w);
    gtk_window_present(w);
  });
}

// Empty until on_startup has resolved the folder, which happens before the setup hook runs. Needs
// run_shell to have been entered.
const std::filesystem::path& app_data_dir() { return g_shell->app_data; }

void exit_process(int code) {
  // _exit skips exit handlers and static destructors, whose objects running threads could still be
  // using. It also skips flushing stdio, so buffered output is written out first.
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace nuvela::shell
