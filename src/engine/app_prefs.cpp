/*
 * Turns the switches into a JSON record and back through one table of fields, and hands both
 * directions to a settings-file object built anew for each call, so this code keeps no copy of the
 * preferences between calls.
 */
#include "engine/app_prefs.h"

#include "engine/cli/root.h"
#include "engine/common/json_record.h"
#include "engine/settings_file.h"

namespace engine::app_prefs {

namespace {

using json::Missing;

// A field left out keeps its default.
constexpr auto k_app_prefs_fields =
    json::fields("struct AppPrefs", json::field("tray", &AppPrefs::tray, Missing::Default),
                 json::field("close_to_tray", &AppPrefs::close_to_tray),
                 json::field("background_usage_check", &AppPrefs::background_usage_check, Missing::Default),
                 json::field("usage_alerts", &AppPrefs::usage_alerts, Missing::Default));

}  // namespace

json::Json to_json(const AppPrefs& prefs) { return json::write_record(prefs, k_app_prefs_fields); }

Result<AppPrefs> read_app_prefs(const json::Json& value, std::optional<std::string> duplicate) {
  return json::read_record(value, k_app_prefs_fields, std::move(duplicate));
}

std::filesystem::path settings_path() { return cli::imp_linux::config_root() / "app-settings.json"; }

namespace {

settings_file::SettingsFile<AppPrefs> stored() {
  return {settings_path(),
          [](const settings_file::Source& source) -> Result<AppPrefs> {
            // TRY leaves with the source's error when there is no record to read. The duplicate
            // key is asked of the document and travels beside the value, so that read_app_prefs
            // can refuse it.
            const json::Document* document = TRY(source.record());
            return read_app_prefs(document->value, document->duplicate_in(""));
          },
          to_json};
}

}  // namespace

AppPrefs get() { return stored().load(); }

// The whole record is replaced, so a caller that changes one switch starts from what get()
// returned.
Status set(const AppPrefs& prefs) { return could_not("save the application settings", stored().save(prefs)); }

}  // namespace engine::app_prefs
