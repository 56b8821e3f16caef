#include "engine/deeplink_linux.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/cli/root.h"
#include "engine/common/atomic_write.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/process.h"
#include "engine/common/system_root.h"
#include "engine/common/text.h"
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

// The folders of a colon-separated search path such as XDG_CONFIG_DIRS, or those of `fallback`
// when it is unset or empty; folders that are not absolute are passed over.
std::vector<stdfs::path> search_path(const char* variable, std::initializer_list<std::string_view> fallback) {
  const char* value = std::getenv(variable);
  std::vector<stdfs::path> out;
  if (value && *value && text::is_valid_utf8(value)) {
    std::string_view items = value;
    while (!items.empty()) {
      const size_t colon = std::min(items.find(':'), items.size());
      if (std::string_view item = items.substr(0, colon); item.starts_with('/')) out.emplace_back(item);
      items.remove_prefix(std::min(colon + 1, items.size()));
    }
    return out;
  }
  for (std::string_view dir : fallback) out.push_back(linux::system_path(dir));
  return out;
}

// The desktops of XDG_CURRENT_DESKTOP, lower-cased, as the prefixes of their own mimeapps.list.
std::vector<std::string> current_desktops() {
  std::vector<std::string> out;
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  std::string_view items = desktop && text::is_valid_utf8(desktop) ? desktop : "";
  while (true) {
    size_t colon = items.find(':');
    std::string item = text::to_lower(text::trim(items.substr(0, colon)));
    if (!item.empty()) out.push_back(std::move(item));
    if (colon == std::string_view::npos) break;
    items.remove_prefix(colon + 1);
  }
  return out;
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
  fs::WriteOptions script = linux_paths::k_script_writes;
  script.parent = fs::Parent::Private;
  TRY(fs::write_atomic(script_path(data_home), script_text(data_home, bin), script));
  TRY(fs::write_atomic(entry_path(data_home), entry_text(data_home), linux_paths::k_entry_writes));
  refresh_mime_cache(data_home);
  return {};
}

bool installed(const stdfs::path& data_home) { return fs::is_regular_file(script_path(data_home)) && fs::is_regular_file(entry_path(data_home)); }

Status set_handler(std::string_view entry_id) {
  auto ran = platform::run("xdg-mime", {"default", std::string(entry_id), std::string(k_mime_type)});
  if (ran.success) return {};
  return fail(fmt("Could not set the claude:// handler: {}", text::trim(ran.output)));
}

std::vector<stdfs::path> handler_files() {
  // The configuration folders first, the user's before the system's, then the applications
  // folders of the data folders, the user's first; in each, the desktops' own files before the
  // common one.
  std::vector<stdfs::path> dirs{config_home()};
  for (auto& dir : search_path("XDG_CONFIG_DIRS", {"/etc/xdg"})) dirs.push_back(std::move(dir));
  dirs.push_back(cli::data_home() / "applications");
  for (auto& dir : search_path("XDG_DATA_DIRS", {"/usr/local/share", "/usr/share"}))
    dirs.push_back(dir / "applications");
  const std::vector<std::string> desktops = current_desktops();
  std::vector<stdfs::path> files;
  for (const auto& dir : dirs) {
    for (const auto& desktop : desktops) files.push_back(dir / (desktop + "-mimeapps.list"));
    files.push_back(dir / "mimeapps.list");
  }
  return files;
}

namespace {

// What each of the handler's files holds, none for one that cannot be read.
std::vector<std::optional<std::string>> texts_of(const std::vector<stdfs::path>& files) {
  std::vector<std::optional<std::string>> texts;
  texts.reserve(files.size());
  for (const auto& file : files) {
    auto text = fs::read_utf8(file);
    texts.push_back(text ? std::optional(std::move(*text)) : std::nullopt);
  }
  return texts;
}

// The handler the first file that names one names, and which file that is.
struct Resolved {
  std::optional<std::string> handler;
  size_t file = 0;
};
Resolved resolve(const std::vector<std::optional<std::string>>& texts) {
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i]) continue;
    if (auto handler = linux_paths::parse_default_handler(*texts[i], k_mime_type)) return {std::move(handler), i};
  }
  return {};
}

}  // namespace

std::optional<std::string> handler_from_files() { return resolve(texts_of(handler_files())).handler; }

HandlerMemory HANDLER_MEMORY;

void forget_handler_memory() {
  std::lock_guard lock(HANDLER_MEMORY.mutex);
  HANDLER_MEMORY.files.clear();
  HANDLER_MEMORY.texts.clear();
  HANDLER_MEMORY.told.clear();
  HANDLER_MEMORY.remembered = false;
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
  (void)fs::write_atomic(decided_marker_path(data_home), "1", {.parent = fs::Parent::Private});
  if (on) {
    if (!bin) return fail("Claude Desktop not found.");
    TRY(could_not("turn link routing on", install(data_home, *bin)));
    TRY(set_handler(k_broker_entry_id));
    TRY(could_not("turn link routing on", fs::write_atomic(enabled_marker_path(data_home), "1")));
    return {};
  }
  // Whatever stands at the marker goes, an empty folder too, or routing stays on and says why.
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

namespace {

// Says once that the desktop keeps another handler ahead of the one xdg-mime set.
void tell_overridden(HandlerMemory& memory, const std::vector<stdfs::path>& files, const Resolved& resolved) {
  std::string told;
  if (resolved.handler)
    told = fmt("lumivara: claude:// links stay with {}, which {} names ahead of the handler xdg-mime set, so "
               "sign-in links will not reach the profile that is signing in. Lumivara sets its handler again when "
               "that file changes.",
               *resolved.handler, text::lossy_utf8(files[resolved.file].string()));
  else
    told = "lumivara: xdg-mime set the claude:// handler, but no mimeapps.list names it, so sign-in links may not "
           "reach the profile that is signing in. Lumivara sets its handler again when those files change.";
  if (std::find(memory.told.begin(), memory.told.end(), told) != memory.told.end()) return;
  std::fprintf(stderr, "%s\n", told.c_str());
  memory.told.push_back(std::move(told));
}

}  // namespace

void take_scheme_back(const stdfs::path& data_home, const std::optional<stdfs::path>& bin) {
  HandlerMemory& memory = HANDLER_MEMORY;
  // Held throughout, xdg-mime included: a re-assert that waited finds what the other one did.
  std::lock_guard lock(memory.mutex);
  std::vector<stdfs::path> files = handler_files();
  std::vector<std::optional<std::string>> texts = texts_of(files);
  if (resolve(texts).handler == k_broker_entry_id) return;
  // Nothing the handler is read from changed since xdg-mime last ran: running it again would
  // leave the same files, whether it failed or the desktop keeps another handler ahead of it.
  const auto now = memory.clock();
  if (memory.remembered && memory.files == files && memory.texts == texts && now - memory.set_at < k_set_again_after)
    return;
  if (!installed(data_home)) {
    if (!bin || !install(data_home, *bin)) return;
  }
  const Status set = set_handler(k_broker_entry_id);
  texts = texts_of(files);
  const Resolved resolved = resolve(texts);
  memory.files = std::move(files);
  memory.texts = std::move(texts);
  memory.set_at = now;
  memory.remembered = true;
  if (set && resolved.handler != k_broker_entry_id) tell_overridden(memory, memory.files, resolved);
}

void reassert(const stdfs::path& data_home, const std::optional<stdfs::path>& bin) {
  if (!fs::is_regular_file(enabled_marker_path(data_home))) return;
  // Without a hint the broker hands the link to Claude Desktop alone.
  if (hints_reserved_profile(data_home)) (void)fs::remove_file(linux_paths::hint_path(data_home));
  if (bin && (fs::read_or_empty(script_path(data_home), fs::Links::Refuse) != script_text(data_home, *bin) ||
              fs::read_or_empty(entry_path(data_home), fs::Links::Refuse) != entry_text(data_home)))
    (void)install(data_home, *bin);
  take_scheme_back(data_home, bin);
}

}  // namespace engine::deeplink_linux
