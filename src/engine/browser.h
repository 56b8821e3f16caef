#pragma once
// Browser preferences for CLI sign-ins, and the browser profile bound to each CLI account.
// On Linux no browsers or browser profiles are detected; the preferences are only kept.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/json.h"
#include "engine/common/result.h"

namespace engine::browser {

// The stored record of `browser-settings.json`.
struct BrowserSettings {
  std::optional<std::string> browser_id;
  std::optional<std::string> custom_path;
  std::optional<bool> reuse_profile;                    // none counts as true
  std::map<std::string, std::string> account_profiles;  // account slug -> browser profile directory

  bool operator==(const BrowserSettings&) const = default;
};

// The preferences as the commands return them.
struct BrowserPrefs {
  std::optional<std::string> browser_id;
  std::optional<std::string> custom_path;
  bool reuse_profile = true;

  bool operator==(const BrowserPrefs&) const = default;
};

struct BrowserApp {
  std::string id;
  std::string name;
};

struct BrowserProfile {
  std::string dir;
  std::string name;
  std::optional<std::string> account;
};

json::Json to_json(const BrowserSettings& settings);
json::Json to_json(const BrowserPrefs& prefs);
json::Json to_json(const BrowserApp& app);
json::Json to_json(const BrowserProfile& profile);

// Missing members take their defaults; a missing, unreadable or unparsable file gives the defaults.
BrowserSettings load_settings_at(const std::filesystem::path& path);
// Creates the parent directories and replaces the file whole.
Status save_settings_at(const std::filesystem::path& path, const BrowserSettings& settings);

// The operations on `browser-settings.json` in the CLI root.
BrowserPrefs get_prefs();
// Stores the three values as given; the account bindings stay.
Status set_prefs(std::optional<std::string> browser_id, std::optional<std::string> custom_path, bool reuse_profile);
std::optional<std::string> get_account_profile(std::string_view slug);
// Binds `dir` to the slug, or removes the binding when `dir` is none.
Status set_account_profile(std::string_view slug, std::optional<std::string> dir);

// Always fails on Linux.
Result<std::optional<std::string>> pick_browser_exe();
std::vector<BrowserApp> detect_browsers();
std::vector<BrowserProfile> list_profiles();

}  // namespace engine::browser
