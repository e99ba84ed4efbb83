#pragma once
// The application handle over the desktop shell.
#include <functional>

#include "app/src/app_handle.h"

namespace nuvela::app {

class ShellApp final : public AppHandle, public EventSink {
 public:
  EventSink& events() override { return *this; }
  void emit(std::string_view event, const Json& payload) override;
  void show_main_window() override;
  Status update_tray(bool on) override;
  Result<std::filesystem::path> app_data_dir() const override;
  bool started_minimized() const override;
  [[noreturn]] void exit(int code) override;
  Status restart() override;

  // Set once the tray exists (by the setup hook); until then switching the tray state succeeds
  // with nothing to change.
  std::function<Status(bool on)> tray_updater;
};

// True when one of the process's arguments is exactly "--minimized".
bool is_minimized_launch();

}  // namespace nuvela::app
