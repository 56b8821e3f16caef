#include "engine/desktop_prefs.h"

#include "engine/cli_root.h"
#include "engine/common/fs.h"
#include "engine/common/text.h"
#include "engine/linux_dialog.h"
#include "engine/platform.h"

namespace engine::desktop_prefs {

namespace {

// Changes one field of the stored settings. The in-process lock keeps two setters from each
// writing back the other's old value.
template <class Change>
Status update(Change change) {
  const auto path = settings_path();
  auto lock = fs::lock_file(path);
  DesktopSettings settings = load_settings_at(path);
  change(settings);
  return save_settings_at(path, settings);
}

}  // namespace

json::Json to_json(const DesktopSettings& settings) {
  return json::Json{{"custom_exe", json::nullable(settings.custom_exe)},
                    {"reopen_profiles_after_update", settings.reopen_profiles_after_update}};
}

Result<DesktopSettings> read_desktop_settings(const json::Json& value, std::optional<std::string> duplicate) {
  const DesktopSettings defaults;
  auto reader = TRY(json::RecordReader::open(value, "struct DesktopSettings", 2, std::move(duplicate)));
  DesktopSettings settings;
  settings.custom_exe = TRY(reader.optional_string("custom_exe"));
  settings.reopen_profiles_after_update =
      TRY(reader.boolean("reopen_profiles_after_update", defaults.reopen_profiles_after_update));
  return settings;
}

std::filesystem::path settings_path() { return cli::imp_linux::config_root() / "desktop-settings.json"; }

DesktopSettings load_settings_at(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text || !text::is_valid_utf8(*text)) return {};
  auto document = json::parse_document(*text);
  if (!document) return {};
  return read_desktop_settings(document->value, document->duplicate_in("")).value_or(DesktopSettings{});
}

Status save_settings_at(const std::filesystem::path& path, const DesktopSettings& settings) {
  TRY(fs::create_dirs(path.parent_path()));
  return platform::write_atomic(path, json::pretty(to_json(settings)));
}

std::optional<std::string> get_custom_exe() { return load_settings_at(settings_path()).custom_exe; }

Status set_custom_exe(std::optional<std::string> value) {
  return update([&](DesktopSettings& settings) { settings.custom_exe = std::move(value); });
}

bool get_reopen_after_update() { return load_settings_at(settings_path()).reopen_profiles_after_update; }

Status set_reopen_after_update(bool on) {
  return update([&](DesktopSettings& settings) { settings.reopen_profiles_after_update = on; });
}

Result<std::optional<std::string>> pick_desktop_exe() {
  return linux_dialog::pick_file("Choose the Claude Desktop program");
}

}  // namespace engine::desktop_prefs
