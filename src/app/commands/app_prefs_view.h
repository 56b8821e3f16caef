#pragma once
// What the page gets back for the application preferences: the stored fields and two answers
// the page would otherwise have to work out.
#include <optional>

#include "app/application.h"
#include "engine/common/json.h"

namespace app {

struct AppPrefsView {
  bool tray = true;
  std::optional<bool> close_to_tray;
  bool background_usage_check = false;
  bool usage_alerts = true;
  bool close_to_tray_on = false;  // close_to_tray, with "never set" read as false
  bool tray_available = true;     // the tray icon was created and a tray host shows it now
};
engine::json::Json to_json(const AppPrefsView& view);

// Built from a fresh read of the stored preferences and the tray's state at this moment.
AppPrefsView app_prefs_view(Application& app);

}  // namespace app
