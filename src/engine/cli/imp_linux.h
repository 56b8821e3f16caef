#pragma once
// The Linux side of the CLI accounts: where their files live, the `claude` executable and the
// launcher scripts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cli/root.h"
#include "engine/common/file_lock.h"
#include "engine/common/result.h"

namespace engine::cli::imp_linux {

// The account's configuration directory: the CLI root joined with the slug.
std::filesystem::path account_dir(std::string_view slug);
// <CLI root>/launchers
std::filesystem::path launchers_dir();
// launchers/<slug>.sh and launchers/<slug>.name
std::filesystem::path launcher_path(std::string_view slug);
std::filesystem::path name_path(std::string_view slug);
// launchers/.<slug>.sh.lock: the lock a launcher holds, shared, for as long as the tool it started runs.
std::filesystem::path session_lock_path(std::string_view slug);
// Everything above that the system makes from a slug: the account directory, launcher and name file.
std::vector<std::filesystem::path> account_files(std::string_view slug);

// The name an account is shown under: its trimmed name file, or its slug when that gives none.
std::string display_name(std::string_view slug);

// One existing account (its launcher is there) with the name it is shown under.
struct AccountName {
  std::string slug;
  std::string display;
};
// Every existing account, in the launchers folder's order.
std::vector<AccountName> account_names();

// The account shown exactly as the text, else the slug of the text (which may name no account);
// nothing for a text holding NUL. Of several accounts shown under the text, the one whose slug is
// the text's own slug, else the first slug in byte order.
std::string resolve_slug(std::string_view name);
// The same for a name whose slug (`platform::slugify` of it) is made already.
std::string resolve_slug(std::string_view name, std::string slug);

// `.credentials.json` of the account is a regular file (links followed).
bool login_present(std::string_view slug);
// Signed in with the service's own sign-in, or through a provider key in the account's settings:
// either way the tool starts without asking for one, and its first-run screens are not needed.
bool signed_in(std::string_view slug);
void mark_onboarded(std::string_view slug);

// CLAUDE_CLI_BIN, then `which claude`, then the usual install locations.
std::optional<std::filesystem::path> claude_bin();
// The found executable as text, or "claude".
std::string claude_bin_string();

// Starts the chosen terminal emulator in `cwd`, detached, running `arguments` under the keep-open
// wrapper; fails when it cannot be started there.
Status open_in_terminal(const std::vector<std::string>& arguments, const std::filesystem::path& cwd);

// The CLI root and its launchers folder as folders of this user's alone (0700), made when missing
// and tightened when an earlier version left them open: they hold every account's sign-in.
Status private_launchers_dir();

// An account's launcher held while no tool it started runs: a launcher started meanwhile waits,
// and then starts its tool only when it and its lock file are still the ones it opened. Ending
// with the launcher gone, it takes the lock file along, so that no launcher left waiting on it
// starts anything.
class [[nodiscard]] IdleLauncher {
 public:
  IdleLauncher(std::string slug, fs::FileLock lock) : m_slug(std::move(slug)), m_lock(std::move(lock)) {}
  IdleLauncher(IdleLauncher&& other) noexcept
      : m_slug(std::exchange(other.m_slug, {})), m_lock(std::move(other.m_lock)) {}
  IdleLauncher& operator=(IdleLauncher&&) = delete;
  ~IdleLauncher();

 private:
  std::string m_slug;  // empty once moved from
  fs::FileLock m_lock;
};
// Fails with "{shown} has a Claude Code session running. End that session first, then delete the
// account." while a tool started by the account's launcher (or something that tool started) runs.
Result<IdleLauncher> hold_idle_launcher(std::string_view slug, std::string_view shown);

// The launcher script found at `launcher`; control characters of the name are dropped first. It
// starts the tool with none of the user's own key, sign-in, server or model in its environment,
// and holds the launcher's lock (`fs::lock_file_path` of it) for as long as the tool runs.
std::string render_launcher(std::string_view name, std::string_view config_dir, std::string_view bin,
                            std::string_view launcher);
// Writes the name file and then the launcher (0755, through a temporary sibling), making the
// launchers folder private first.
Status write_launcher(std::string_view name, std::string_view slug);
// Rewrites both in the launchers folder as it is, with an executable text already looked up, so
// that many launchers cost one lookup; a folder removed meanwhile is not made again.
Status rewrite_launcher(std::string_view name, std::string_view slug, std::string_view bin);

}  // namespace engine::cli::imp_linux
