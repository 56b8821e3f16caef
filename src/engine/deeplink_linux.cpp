#include "engine/deeplink_linux.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "engine/common/atomic_write.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/process.h"
#include "engine/common/text.h"
#include "engine/linux/linux.h"
#include "engine/linux/linux_paths.h"
#include "engine/platform.h"

namespace engine::deeplink_linux {

namespace {

stdfs::path applications_dir(const stdfs::path& data_home) { return data_home / "applications"; }

stdfs::path config_home() {
  const char* value = std::getenv("XDG_CONFIG_HOME");
  if (value && *value == '/' && text::is_valid_utf8(value)) return value;
  return platform::home() / ".config";
}

// Whether the hint names a profile of the reserved slug: the broker hands a link to the launcher
// named after the last component of the hint, so it would open that profile.
bool hints_reserved_profile(const stdfs::path& data_home) {
  std::string hint = fs::read_or_empty(linux_paths::hint_path(data_home), fs::Links::Refuse);
  while (!hint.empty() && (hint.back() == '\n' || hint.back() == '/')) hint.pop_back();
  return !hint.empty() && stdfs::path(hint).filename() == linux_paths::k_reserved_slug;
}

}  // namespace

json::Json to_json(const DeepLinkStatus& status) {
  return json::Json{{"supported", status.supported},
                    {"enabled", status.enabled},
                    {"broker_installed", status.broker_installed},
                    {"current_handler", json::nullable(status.current_handler)},
                    {"active", status.active}};
}

stdfs::path script_path(const stdfs::path& data_home) { return data_home / "lumivara" / "lumivara-link.sh"; }
stdfs::path entry_path(const stdfs::path& data_home) { return applications_dir(data_home) / k_broker_entry_id; }
stdfs::path enabled_marker_path(const stdfs::path& data_home) { return data_home / "lumivara" / ".deeplink-broker"; }
stdfs::path decided_marker_path(const stdfs::path& data_home) { return data_home / "lumivara" / ".deeplink-decided"; }

std::string script_text(const stdfs::path& data_home, const stdfs::path& bin) {
  return linux_paths::broker_script_body(bin.string(), linux_paths::hint_path(data_home).string(),
                                         linux_paths::launchers_dir(data_home).string());
}

std::string entry_text(const stdfs::path& data_home) {
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=Lumivara Link\n";
  out += "Comment=Routes claude:// links so every profile can sign in\n";
  out += "Exec=" + linux_paths::desktop_exec_arg(script_path(data_home).string()) + " %u\n";
  out += "Icon=claude-desktop\n";
  out += "Terminal=false\n";
  out += "NoDisplay=true\n";
  out += fmt("MimeType={};\n", k_mime_type);
  return out;
}

Status install(const stdfs::path& data_home, const stdfs::path& bin) {
  TRY(fs::private_dir(data_home / "lumivara", fs::Links::Follow));
  TRY(fs::write_atomic(script_path(data_home), script_text(data_home, bin), linux::k_script_writes));
  TRY(fs::write_atomic(entry_path(data_home), entry_text(data_home), linux::k_entry_writes));
  refresh_mime_cache(data_home);
  return {};
}

bool installed(const stdfs::path& data_home) { return fs::is_regular_file(script_path(data_home)) && fs::is_regular_file(entry_path(data_home)); }

Status set_handler(std::string_view entry_id) {
  auto ran = platform::run("xdg-mime", {"default", std::string(entry_id), std::string(k_mime_type)});
  if (ran.success) return {};
  return fail(fmt("Could not set the claude:// handler: {}", text::trim(ran.output)));
}

std::optional<std::string> handler_from_files() {
  const stdfs::path home = config_home();
  std::vector<stdfs::path> candidates;
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  std::string_view items = desktop && text::is_valid_utf8(desktop) ? desktop : "";
  while (true) {
    size_t colon = items.find(':');
    std::string item = text::to_lower(text::trim(items.substr(0, colon)));
    if (!item.empty()) candidates.push_back(home / (item + "-mimeapps.list"));
    if (colon == std::string_view::npos) break;
    items.remove_prefix(colon + 1);
  }
  candidates.push_back(home / "mimeapps.list");

  for (const auto& file : candidates) {
    auto text = fs::read_utf8(file);
    if (!text) continue;
    if (auto handler = linux_paths::parse_default_handler(*text, k_mime_type)) return handler;
  }
  return std::nullopt;
}

void refresh_mime_cache(const stdfs::path& data_home) {
  (void)platform::run("update-desktop-database", {applications_dir(data_home).string()});
}

DeepLinkStatus status(const stdfs::path& data_home) {
  DeepLinkStatus out;
  out.enabled = fs::is_regular_file(enabled_marker_path(data_home));
  out.current_handler = handler_from_files();
  out.broker_installed = installed(data_home);
  out.active = out.enabled && out.current_handler == k_broker_entry_id;
  return out;
}

Status set_enabled(const stdfs::path& data_home, bool on, const std::optional<stdfs::path>& bin) {
  (void)fs::private_dir(data_home / "lumivara", fs::Links::Follow);
  (void)fs::write_atomic(decided_marker_path(data_home), "1");
  if (on) {
    if (!bin) return fail("Claude Desktop not found.");
    TRY(could_not("turn link routing on", install(data_home, *bin)));
    TRY(set_handler(k_broker_entry_id));
    TRY(could_not("turn link routing on", fs::write_atomic(enabled_marker_path(data_home), "1")));
    return {};
  }
  std::error_code ec;
  stdfs::remove(enabled_marker_path(data_home), ec);
  if (ec) return fail("Could not turn link routing off: " + fs::os_error(ec));
  // Routing ends even when the old handler cannot be restored; that failure is still reported.
  Status restored = set_handler(k_claude_entry_id);
  stdfs::remove(script_path(data_home), ec);
  stdfs::remove(entry_path(data_home), ec);
  refresh_mime_cache(data_home);
  return restored;
}

bool auto_enable_if_needed(const stdfs::path& data_home, size_t profile_count, const std::optional<stdfs::path>& bin) {
  if (profile_count == 0) return false;
  if (fs::is_regular_file(decided_marker_path(data_home)) || fs::is_regular_file(enabled_marker_path(data_home))) return false;
  if (set_enabled(data_home, true, bin)) return true;
  // Not the user's choice: the next profile creation may try again.
  std::error_code ec;
  stdfs::remove(decided_marker_path(data_home), ec);
  return false;
}

void reassert(const stdfs::path& data_home, const std::optional<stdfs::path>& bin) {
  if (!fs::is_regular_file(enabled_marker_path(data_home))) return;
  // Without a hint the broker hands the link to Claude Desktop alone.
  if (hints_reserved_profile(data_home)) ::unlink(linux_paths::hint_path(data_home).c_str());
  if (bin && (fs::read_or_empty(script_path(data_home), fs::Links::Refuse) != script_text(data_home, *bin) ||
              fs::read_or_empty(entry_path(data_home), fs::Links::Refuse) != entry_text(data_home)))
    (void)install(data_home, *bin);
  if (handler_from_files() == k_broker_entry_id) return;
  if (!installed(data_home)) {
    if (!bin || !install(data_home, *bin)) return;
  }
  (void)set_handler(k_broker_entry_id);
}

}  // namespace engine::deeplink_linux
