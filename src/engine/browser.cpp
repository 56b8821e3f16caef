/*
 * Keeps the browser choices for CLI sign-ins in one JSON file, with a field table per record type.
 * Reads load the whole file and pick out what they need. The two setters go through
 * change_settings, which edits the stored record, so the sign-in preferences and the account
 * bindings share the file without overwriting each other. Detection yields nothing on Linux: both
 * lists are empty and the picker fails.
 */
#include "engine/browser.h"

#include "engine/cli/root.h"
#include "engine/common/json_record.h"
#include "engine/settings_file.h"

namespace engine::browser {

namespace {

constexpr auto k_settings_fields = json::fields(
    "struct BrowserSettings", json::field("browser_id", &BrowserSettings::browser_id),
    json::field("custom_path", &BrowserSettings::custom_path),
    json::field("reuse_profile", &BrowserSettings::reuse_profile),
    json::field("account_profiles", &BrowserSettings::account_profiles));

// This table serves writing alone: get_prefs builds a BrowserPrefs from the stored settings, and
// no code here reads one back from JSON.
constexpr auto k_prefs_fields =
    json::fields("struct BrowserPrefs", json::field("browser_id", &BrowserPrefs::browser_id),
                 json::field("custom_path", &BrowserPrefs::custom_path),
                 json::field("reuse_profile", &BrowserPrefs::reuse_profile));

constexpr auto k_app_fields =
    json::fields("struct BrowserApp", json::field("id", &BrowserApp::id), json::field("name", &BrowserApp::name));

constexpr auto k_profile_fields =
    json::fields("struct BrowserProfile", json::field("dir", &BrowserProfile::dir),
                 json::field("name", &BrowserProfile::name), json::field("account", &BrowserProfile::account));

}  // namespace

json::Json to_json(const BrowserSettings& settings) { return json::write_record(settings, k_settings_fields); }

json::Json to_json(const BrowserPrefs& prefs) { return json::write_record(prefs, k_prefs_fields); }

json::Json to_json(const BrowserApp& app) { return json::write_record(app, k_app_fields); }

json::Json to_json(const BrowserProfile& profile) { return json::write_record(profile, k_profile_fields); }

namespace {

Result<BrowserSettings> read_settings(const settings_file::Source& source) {
  const json::Document& doc = *TRY(source.record());
  return json::read_record(doc.value, k_settings_fields, doc.duplicate_in(""));
}

std::filesystem::path settings_path() { return cli::imp_linux::config_root() / "browser-settings.json"; }

// Loading, saving and changing share this one pairing of reader and writer, so a path given by a
// caller and the file in the CLI root are treated alike.
settings_file::SettingsFile<BrowserSettings> stored_at(const std::filesystem::path& path) {
  return {path, read_settings, to_json};
}

template <class Change>
Status change_settings(Change change) {
  return could_not("save the browser settings", stored_at(settings_path()).change(change));
}

}  // namespace

BrowserSettings load_settings_at(const std::filesystem::path& path) { return stored_at(path).load(); }

Status save_settings_at(const std::filesystem::path& path, const BrowserSettings& settings) {
  return stored_at(path).save(settings);
}

BrowserPrefs get_prefs() {
  BrowserSettings settings = load_settings_at(settings_path());
  return BrowserPrefs{.browser_id = std::move(settings.browser_id),
                      .custom_path = std::move(settings.custom_path),
                      .reuse_profile = settings.reuse_profile.value_or(true)};
}

Status set_prefs(std::optional<std::string> browser_id, std::optional<std::string> custom_path, bool reuse_profile) {
  // The lambda moves the captured arguments out, so it can supply them just once. It leaves
  // account_profiles alone, which is what keeps the bindings.
  return change_settings([&](BrowserSettings& settings) {
    settings.browser_id = std::move(browser_id);
    settings.custom_path = std::move(custom_path);
    settings.reuse_profile = reuse_profile;
  });
}

std::optional<std::string> get_account_profile(std::string_view slug) {
  BrowserSettings settings = load_settings_at(settings_path());
  // The map compares plain std::string keys, so the slug is copied into one for the lookup.
  auto it = settings.account_profiles.find(std::string(slug));
  if (it == settings.account_profiles.end()) return std::nullopt;
  return it->second;
}

Status set_account_profile(std::string_view slug, std::optional<std::string> dir) {
  return change_settings([&](BrowserSettings& settings) {
    // An empty directory text still makes a binding; none is what removes it, and removing a slug
    // that has no binding is no error.
    if (dir) settings.account_profiles[std::string(slug)] = std::move(*dir);
    else settings.account_profiles.erase(std::string(slug));
  });
}

Result<std::optional<std::string>> pick_browser_exe() {
  return fail("Choosing a custom browser is Windows-only for now.");
}

std::vector<BrowserApp> detect_browsers() { return {}; }

std::vector<BrowserProfile> list_profiles() { return {}; }

}  // namespace engine::browser
