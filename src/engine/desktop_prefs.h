#pragma once
// The Claude Desktop settings, kept in <CLI root>/desktop-settings.json.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/json.h"
#include "engine/common/result.h"

namespace engine::desktop_prefs {

struct DesktopSettings {
  std::optional<std::string> custom_exe;  // the Claude Desktop program the user chose
  bool reopen_profiles_after_update = true;

  bool operator==(const DesktopSettings&) const = default;
};

// Every field in declaration order, an absent one as null.
json::Json to_json(const DesktopSettings& settings);

// Reads an object or an array of values in field order, as the application preferences are read.
Result<DesktopSettings> read_desktop_settings(const json::Json& value, std::optional<std::string> duplicate);

// <CLI root>/desktop-settings.json
std::filesystem::path settings_path();

// All defaults whenever the file cannot be read or parsed.
DesktopSettings load_settings_at(const std::filesystem::path& path);
// Writes the whole record through an atomic replacement, so a crash or a concurrent reader never
// sees a partial file.
Status save_settings_at(const std::filesystem::path& path, const DesktopSettings& settings);

std::optional<std::string> get_custom_exe();
// Stores the value as given (none clears it); nothing is checked.
Status set_custom_exe(std::optional<std::string> value);
// The program the user chose, stored only when it is an executable file (none clears it), so a
// mistyped path is told at once rather than by a launch that fails.
Status choose_custom_exe(std::optional<std::string> path);
bool get_reopen_after_update();
Status set_reopen_after_update(bool on);

// Asks the user for the program in a file chooser; none when cancelled. Stores nothing.
Result<std::optional<std::string>> pick_desktop_exe();

}  // namespace engine::desktop_prefs
