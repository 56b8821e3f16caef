#pragma once
// The claude:// link broker: a script and a hidden menu entry, registered as the handler of
// claude:// links, that hand every link to the profile launched last (the one signing in).
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/json.h"
#include "engine/common/result.h"

namespace engine::deeplink_linux {

namespace stdfs = std::filesystem;

inline constexpr std::string_view k_mime_type = "x-scheme-handler/claude";
inline constexpr std::string_view k_broker_entry_id = "lumivara-link.desktop";
// Claude Desktop's own entry, handed the scheme back when routing is switched off.
inline constexpr std::string_view k_claude_entry_id = "com.anthropic.Claude.desktop";

// Pauses of the re-assert thread after a launch: the handler is taken back about 2, 6 and 14
// seconds later, while a starting Claude Desktop may register itself.
inline constexpr std::array<std::chrono::milliseconds, 3> k_reassert_delays{
    std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8)};

struct DeepLinkStatus {
  bool supported = true;
  bool enabled = false;           // routing is switched on
  bool broker_installed = false;  // script and entry both exist
  std::optional<std::string> current_handler;
  bool active = false;  // enabled, and the broker is the handler

  bool operator==(const DeepLinkStatus&) const = default;
};
json::Json to_json(const DeepLinkStatus& status);

// Files of the broker under the data home.
stdfs::path script_path(const stdfs::path& data_home);         // lumivara/lumivara-link.sh
stdfs::path entry_path(const stdfs::path& data_home);          // applications/lumivara-link.desktop
stdfs::path enabled_marker_path(const stdfs::path& data_home); // lumivara/.deeplink-broker
stdfs::path decided_marker_path(const stdfs::path& data_home); // lumivara/.deeplink-decided

// The texts install writes now.
std::string script_text(const stdfs::path& data_home, const stdfs::path& bin);
std::string entry_text(const stdfs::path& data_home);

// Writes the script and the entry, then refreshes the menu-entry cache.
Status install(const stdfs::path& data_home, const stdfs::path& bin);
bool installed(const stdfs::path& data_home);
// Makes `entry_id` the default handler of claude:// links through xdg-mime.
Status set_handler(std::string_view entry_id);
// The mimeapps.list files a handler is read from, in the order `xdg-mime query default` reads
// them: in the configuration home, then each of XDG_CONFIG_DIRS, then the applications folder of
// the data home, then that of each of XDG_DATA_DIRS; in each folder the current desktops' own
// files (`gnome-mimeapps.list`) before `mimeapps.list`.
std::vector<stdfs::path> handler_files();
// The handler the first of those files that names one names.
std::optional<std::string> handler_from_files();
// Rebuilds the MIME cache of the data home's menu entries; the outcome is ignored.
void refresh_mime_cache(const stdfs::path& data_home);

DeepLinkStatus status(const stdfs::path& data_home);
// The user's switch; either way it records that a choice was made.
Status set_enabled(const stdfs::path& data_home, bool on, const std::optional<stdfs::path>& bin);
// Switches routing on when profiles exist and nobody chose yet; true when it did so now.
bool auto_enable_if_needed(const stdfs::path& data_home, size_t profile_count, const std::optional<stdfs::path>& bin);
// While routing is on: brings the broker files up to date, forgets a hint that names a profile of
// the reserved slug, and takes the scheme back. Silent.
void reassert(const stdfs::path& data_home, const std::optional<stdfs::path>& bin);
// Makes the broker the handler unless the files already name it, or unless none of them changed
// since xdg-mime last ran (for at most `k_set_again_after`): where the desktop's own file names
// another handler ahead of the one xdg-mime writes, or xdg-mime writes none that is read, running
// it again changes nothing. That is said once on standard error.
void take_scheme_back(const stdfs::path& data_home, const std::optional<stdfs::path>& bin);

// How long the files' being unchanged spares a run of xdg-mime: a change that shows in none of
// them (a desktop's own settings store) is still met once in that while.
inline constexpr std::chrono::hours k_set_again_after{1};

// What the last run of xdg-mime left, shared by the whole process: the files the handler is read
// from, what each held right after, and when it ran. Its lock is held for a whole taking back.
struct HandlerMemory {
  std::mutex mutex;
  bool remembered = false;
  std::vector<stdfs::path> files;
  std::vector<std::optional<std::string>> texts;
  std::chrono::steady_clock::time_point set_at;
  std::vector<std::string> told;  // what was said on standard error, each said once
  // The clock a run's age is read from, under the lock; a test may put its own here.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};
extern HandlerMemory HANDLER_MEMORY;
// Forgets the last run, so the next taking back runs xdg-mime unless the broker is the handler.
void forget_handler_memory();

}  // namespace engine::deeplink_linux
