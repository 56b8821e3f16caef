#pragma once
// Where a Claude Desktop profile's files live, and the scripts and menu entries written for it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/atomic_write.h"
#include "engine/common/trash.h"

namespace engine::linux_paths {

namespace stdfs = std::filesystem;

// How the launchers, the broker's script and the menu entries are written: derived files that a
// listing or a repair writes again when they differ, so no flush to disk is waited for. The menu
// entries' folder is the desktop's own, made open when missing.
inline constexpr fs::WriteOptions k_script_writes{.mode = 0700, .durability = fs::Durability::Unsynced};
inline constexpr fs::WriteOptions k_entry_writes{
    .mode = 0644, .parent = fs::Parent::Public, .durability = fs::Durability::Unsynced};

// The slug no profile may have: its menu entry would be the claude:// broker's own
// "lumivara-link.desktop".
inline constexpr std::string_view k_reserved_slug = "link";

// Paths under the data home; nothing is looked up on disk.
// <data home>/lumivara/desktop: the profiles' data directories, and the trash of their purges.
stdfs::path data_root(const stdfs::path& data_home);
stdfs::path data_dir(const stdfs::path& data_home, std::string_view slug);
stdfs::path launcher_path(const stdfs::path& data_home, std::string_view slug);
stdfs::path name_path(const stdfs::path& data_home, std::string_view slug);
stdfs::path tint_path(const stdfs::path& data_home, std::string_view slug);
stdfs::path icon_path(const stdfs::path& data_home, std::string_view slug);
stdfs::path icon_stamp_path(const stdfs::path& data_home, std::string_view slug);
stdfs::path desktop_entry_path(const stdfs::path& data_home, std::string_view slug);
// Everything above that the system makes from a slug: the data directory, the launcher, name,
// tint, icon and icon stamp files and the menu entry.
std::vector<stdfs::path> profile_files(const stdfs::path& data_home, std::string_view slug);
// What a purge of a profile takes: those files, its trash lying among the data directories.
trash::Layout purge_layout(const stdfs::path& data_home);
// <data home>/lumivara/desktop-launchers
stdfs::path launchers_dir(const stdfs::path& data_home);
// <data home>/lumivara/.last-launched: the data directory of the profile started last.
stdfs::path hint_path(const stdfs::path& data_home);

// The profile launcher; `config_dir` is present while the profile's Claude Code is isolated.
std::string launcher_body(std::string_view name, std::string_view bin, std::string_view data_dir,
                          std::optional<std::string_view> config_dir, std::string_view hint);
// The claude:// broker, which hands a link to the profile named by the hint file; called with
// anything but one claude:// link it starts nothing and exits with status 2.
std::string broker_script_body(std::string_view bin, std::string_view hint, std::string_view launchers_dir);
// A profile's menu entry; without an icon path the stock Claude Desktop icon is used.
std::string desktop_entry_body(std::string_view name, std::string_view launcher, std::optional<std::string_view> icon);

// A desktop-entry value: backslash, line feed, tab and carriage return escaped.
std::string desktop_value_escape(std::string_view text);
// One quoted argument of a desktop entry's Exec key.
std::string desktop_exec_arg(std::string_view text);

// The arguments of a /proc cmdline: the NUL-separated pieces that are not empty and are UTF-8.
std::vector<std::string> argv(std::string_view cmdline);
// What the process scan needs of a cmdline, from one pass over its arguments as `argv` gives
// them: the program (the first argument's last component), the value of each later
// "--user-data-dir=" argument, and whether any argument, the first included, begins with "--type="
// (as the helper processes of Claude Desktop's do).
struct CommandLine {
  std::string program;
  std::vector<std::string> data_dirs;
  bool helper = false;
};
CommandLine parse_cmdline(std::string_view cmdline);
// Whether a command line runs `program` (the first argument's last component) with exactly
// "--user-data-dir=<data_dir>" among its other arguments.
bool pid_matches(std::string_view cmdline, std::string_view program, std::string_view data_dir);

// Whether `target` may be erased as a profile's data: strictly below `root`, with no "..".
bool purge_target_is_safe(const stdfs::path& target, const stdfs::path& root);
// The default application a mimeapps.list text names for `key`, from [Default Applications].
std::optional<std::string> parse_default_handler(std::string_view text, std::string_view key);

}  // namespace engine::linux_paths
