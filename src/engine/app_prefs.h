#pragma once
// The application's behaviour switches, kept in <CLI root>/app-settings.json.
#include <filesystem>
#include <optional>
#include <string>

#include "engine/common/json.h"
#include "engine/common/result.h"

namespace engine::app_prefs {

struct AppPrefs {
  bool tray = true;
  std::optional<bool> close_to_tray;  // never set until the user chooses
  bool background_usage_check = false;
  bool usage_alerts = true;

  bool operator==(const AppPrefs&) const = default;
};

// Every field in declaration order, an absent one as null.
json::Json to_json(const AppPrefs& prefs);

// Reads an object (unknown keys skipped, missing ones defaulted) or an array of values in field
// order. `duplicate` is a key the object held twice, which fails the read.
Result<AppPrefs> read_app_prefs(const json::Json& value, std::optional<std::string> duplicate);

// <CLI root>/app-settings.json
std::filesystem::path settings_path();

// The stored preferences; all defaults whenever the file cannot be read or parsed.
AppPrefs get();
// Stores all four fields through an atomic replacement of the file.
Status set(const AppPrefs& prefs);

}  // namespace engine::app_prefs
