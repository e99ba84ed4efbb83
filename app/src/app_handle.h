#pragma once
// What command bodies, workers and the setup hook may ask of the running application: send an
// event to the page, reach the window and tray, find the application-data folder. Callable from
// any thread; the shell carries window and tray changes out on its own thread.
#include <filesystem>
#include <string_view>

#include "app/src/json.h"
#include "platform/core/error.h"

namespace nuvela::app {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends the named event with its payload to every listener of the page. Never blocks on the
  // page; an event nobody listens to is dropped.
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual EventSink& events() = 0;
  // Shows, restores and focuses the window "main"; silent when it cannot.
  virtual void show_main_window() = 0;
  // Switches the tray icon, its tooltip and the toggle item's text; success when there is no tray.
  virtual Status update_tray(bool on) = 0;
  // The per-user folder of the program's files ("no app config dir" when none can be resolved).
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // True when the process was started with "--minimized".
  virtual bool started_minimized() const = 0;
  // Ends the process with this exit code.
  [[noreturn]] virtual void exit(int code) = 0;
  // Ends the process and starts the program again with the same arguments.
  virtual Status restart() = 0;
};

}  // namespace nuvela::app
