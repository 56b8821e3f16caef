#include "engine/desktop_prefs.h"

#include <unistd.h>

#include "engine/cli/root.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/json_record.h"
#include "engine/common/text.h"
#include "engine/linux_dialog.h"
#include "engine/settings_file.h"

namespace engine::desktop_prefs {

namespace {

// A field left out keeps its default.
constexpr auto k_settings_fields =
    json::fields("struct DesktopSettings", json::field("custom_exe", &DesktopSettings::custom_exe),
                 json::field("reopen_profiles_after_update", &DesktopSettings::reopen_profiles_after_update,
                             json::Missing::Default));

}  // namespace

json::Json to_json(const DesktopSettings& settings) { return json::write_record(settings, k_settings_fields); }

Result<DesktopSettings> read_desktop_settings(const json::Json& value, std::optional<std::string> duplicate) {
  return json::read_record(value, k_settings_fields, std::move(duplicate));
}

std::filesystem::path settings_path() { return cli::imp_linux::config_root() / "desktop-settings.json"; }

namespace {

settings_file::SettingsFile<DesktopSettings> stored_at(const std::filesystem::path& path) {
  return {path,
          [](const settings_file::Source& source) -> Result<DesktopSettings> {
            const json::Document* document = TRY(source.record());
            return read_desktop_settings(document->value, document->duplicate_in(""));
          },
          to_json};
}

// Changes one field of the stored settings.
template <class Change>
Status update(Change change) {
  return could_not("save the Desktop settings", stored_at(settings_path()).change(change));
}

}  // namespace

DesktopSettings load_settings_at(const std::filesystem::path& path) { return stored_at(path).load(); }

Status save_settings_at(const std::filesystem::path& path, const DesktopSettings& settings) {
  return stored_at(path).save(settings);
}

std::optional<std::string> get_custom_exe() { return load_settings_at(settings_path()).custom_exe; }

Status set_custom_exe(std::optional<std::string> value) {
  return update([&](DesktopSettings& settings) { settings.custom_exe = std::move(value); });
}

Status choose_custom_exe(std::optional<std::string> path) {
  if (path && (!fs::is_regular_file(*path) || ::access(path->c_str(), X_OK) != 0))
    return fail(fmt("Not an executable file: {}", text::bounded(*path)));
  return set_custom_exe(std::move(path));
}

bool get_reopen_after_update() { return load_settings_at(settings_path()).reopen_profiles_after_update; }

Status set_reopen_after_update(bool on) {
  return update([&](DesktopSettings& settings) { settings.reopen_profiles_after_update = on; });
}

Result<std::optional<std::string>> pick_desktop_exe() {
  return linux_dialog::pick_file("Choose the Claude Desktop program");
}

}  // namespace engine::desktop_prefs
