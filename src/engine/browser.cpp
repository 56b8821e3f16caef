#include "engine/browser.h"

#include "engine/cli/root.h"
#include "engine/settings_file.h"

namespace engine::browser {

json::Json to_json(const BrowserSettings& settings) {
  json::Json profiles = json::Json::object();
  for (const auto& [slug, dir] : settings.account_profiles) profiles[slug] = dir;
  return json::Json{{"browser_id", json::nullable(settings.browser_id)},
                    {"custom_path", json::nullable(settings.custom_path)},
                    {"reuse_profile", json::nullable(settings.reuse_profile)},
                    {"account_profiles", std::move(profiles)}};
}

json::Json to_json(const BrowserPrefs& prefs) {
  return json::Json{{"browser_id", json::nullable(prefs.browser_id)},
                    {"custom_path", json::nullable(prefs.custom_path)},
                    {"reuse_profile", prefs.reuse_profile}};
}

json::Json to_json(const BrowserApp& app) { return json::Json{{"id", app.id}, {"name", app.name}}; }

json::Json to_json(const BrowserProfile& profile) {
  return json::Json{{"dir", profile.dir}, {"name", profile.name}, {"account", json::nullable(profile.account)}};
}

namespace {

Result<BrowserSettings> read_settings(const settings_file::Source& source) {
  const json::Document& doc = *TRY(source.record());
  auto reader = TRY(json::RecordReader::open(doc.value, "struct BrowserSettings", 4, doc.duplicate_in("")));
  BrowserSettings settings;
  settings.browser_id = TRY(reader.optional_string("browser_id"));
  settings.custom_path = TRY(reader.optional_string("custom_path"));
  settings.reuse_profile = TRY(reader.optional_boolean("reuse_profile"));
  const json::Json* profiles = TRY(reader.optional_map("account_profiles"));
  if (profiles == nullptr) return settings;
  for (const auto& [slug, dir] : profiles->items()) {
    auto text = json::as_string(dir);
    if (!text) return fail(json::in_field("account_profiles", text.error()));
    settings.account_profiles[slug] = std::move(*text);
  }
  return settings;
}

std::filesystem::path settings_path() { return cli::imp_linux::config_root() / "browser-settings.json"; }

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
  return change_settings([&](BrowserSettings& settings) {
    settings.browser_id = std::move(browser_id);
    settings.custom_path = std::move(custom_path);
    settings.reuse_profile = reuse_profile;
  });
}

std::optional<std::string> get_account_profile(std::string_view slug) {
  BrowserSettings settings = load_settings_at(settings_path());
  auto it = settings.account_profiles.find(std::string(slug));
  if (it == settings.account_profiles.end()) return std::nullopt;
  return it->second;
}

Status set_account_profile(std::string_view slug, std::optional<std::string> dir) {
  return change_settings([&](BrowserSettings& settings) {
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
