#include "engine/app_prefs.h"

#include "engine/cli/root.h"
#include "engine/settings_file.h"

namespace engine::app_prefs {

json::Json to_json(const AppPrefs& prefs) {
  return json::Json{{"tray", prefs.tray},
                    {"close_to_tray", json::nullable(prefs.close_to_tray)},
                    {"background_usage_check", prefs.background_usage_check},
                    {"usage_alerts", prefs.usage_alerts}};
}

Result<AppPrefs> read_app_prefs(const json::Json& value, std::optional<std::string> duplicate) {
  const AppPrefs defaults;
  auto reader = TRY(json::RecordReader::open(value, "struct AppPrefs", 4, std::move(duplicate)));
  AppPrefs prefs;
  prefs.tray = TRY(reader.boolean("tray", defaults.tray));
  prefs.close_to_tray = TRY(reader.optional_boolean("close_to_tray"));
  prefs.background_usage_check = TRY(reader.boolean("background_usage_check", defaults.background_usage_check));
  prefs.usage_alerts = TRY(reader.boolean("usage_alerts", defaults.usage_alerts));
  return prefs;
}

std::filesystem::path settings_path() { return cli::imp_linux::config_root() / "app-settings.json"; }

namespace {

settings_file::SettingsFile<AppPrefs> stored() {
  return {settings_path(),
          [](const settings_file::Source& source) -> Result<AppPrefs> {
            const json::Document* document = TRY(source.record());
            return read_app_prefs(document->value, document->duplicate_in(""));
          },
          to_json};
}

}  // namespace

AppPrefs get() { return stored().load(); }

Status set(const AppPrefs& prefs) { return could_not("save the application settings", stored().save(prefs)); }

}  // namespace engine::app_prefs
