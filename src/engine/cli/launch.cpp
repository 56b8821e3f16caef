// Sign-in, launch and resume of CLI accounts in a terminal, and the launch history.
#include "engine/cli/cli.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "engine/cli/imp_linux.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/text.h"
#include "engine/ide.h"
#include "engine/platform.h"
#include "engine/settings_file.h"

namespace engine::cli {

namespace stdfs = std::filesystem;
using json::Json;

namespace {

constexpr size_t k_history_length = 5;

stdfs::path launch_history_path() { return imp_linux::config_root() / "launch-history.json"; }

bool is_session_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

uint64_t now_secs() { return platform::to_secs(std::chrono::system_clock::now()).value_or(0); }

// Where a launch or resume may start, checked before anything is recorded or started: the
// terminal would start in the part before a NUL, and a relative path would be taken from
// Lumivara's own working folder, while the history kept the path as given. `missing` is the text
// for a folder that is not there, with "{}" for the path.
Status check_project_folder(std::string_view folder, std::string_view missing) {
  if (folder.find('\0') != std::string_view::npos) return fail("A project folder path cannot contain a NUL character.");
  if (!folder.starts_with('/'))
    return fail(fmt("The project folder must be an absolute path: {}", text::bounded(folder)));
  struct stat st;
  if (::stat(std::string(folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(fmt(missing, text::bounded(folder)));
  return {};
}

}  // namespace

std::string linux_keep_open_wrapper(const std::vector<std::string>& arguments) {
  std::string command;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) command.push_back(' ');
    command.push_back('\'');
    for (char c : arguments[i]) {
      if (c == '\'') command += "'\\''";
      else command.push_back(c);
    }
    command.push_back('\'');
  }
  return command +
         "; s=$?; if [ $s -ne 0 ]; then printf '\\n[Lumivara] exited with status %s. Press Enter to close.' \"$s\"; "
         "read -r _; fi; exit $s";
}

Status login(std::string_view name) {
  std::string slug = TRY(existing_account(name));
  if (!imp_linux::claude_bin()) return fail("Claude Code CLI not found (install `claude`).");
  // Through the launcher, as every start of the tool: a sign-in writes into the account's folder,
  // so a purge must see it running, and the user's own key or server must not reach it.
  return imp_linux::open_in_terminal({imp_linux::launcher_path(slug).string(), "auth", "login"}, platform::home());
}

Status launch(std::string_view name, const LaunchOptions& options) {
  std::string slug = TRY(existing_account(name));
  if (options.folder) TRY(check_project_folder(*options.folder, "The project folder does not exist: {}"));
  if (imp_linux::signed_in(slug)) imp_linux::mark_onboarded(slug);
  std::vector<std::string> arguments{imp_linux::launcher_path(slug).string()};
  if (options.model && !text::is_blank(*options.model)) {
    arguments.push_back("--model");
    arguments.push_back(text::trimmed(*options.model));
  }
  if (options.skip_permissions) arguments.push_back("--dangerously-skip-permissions");
  if (options.remote_control) arguments.push_back("--remote-control");
  const std::optional<std::string>& folder = options.folder;
  TRY(imp_linux::open_in_terminal(arguments, folder ? stdfs::path(*folder) : platform::home()));
  if (folder) {
    push_launch_location(slug, *folder);
    (void)ide::save_workspace(slug, name, "terminal", "Terminal", *folder, now_secs(),
                              settings_file::Whose::SideEffect);
  }
  return {};
}

Status resume(std::string_view name, std::string_view cwd, std::string_view session_id) {
  if (!is_session_id(session_id)) return fail("That is not a Claude Code session id.");
  TRY(check_project_folder(cwd, "The session's project folder no longer exists: {}"));
  std::string slug = TRY(existing_account(name));
  if (imp_linux::signed_in(slug)) imp_linux::mark_onboarded(slug);
  // On its own the tool goes on with the model the transcript last used, which this account's
  // provider may not offer when the session was copied from another account: the account's own
  // model is named, or without one the tool's default for the account.
  std::string model = load_provider_config(imp_linux::account_dir(slug)).model.value_or("default");
  return imp_linux::open_in_terminal(
      {imp_linux::launcher_path(slug).string(), "--resume", std::string(session_id), "--model", model},
      std::string(cwd));
}

namespace {

using StoredHistory = settings_file::KeyedLists<std::string>;

Result<std::string> read_folder(const Json& value, std::optional<std::string>) { return json::as_string(value); }

Json write_folder(const std::string& folder) { return Json(folder); }

Result<StoredHistory> read_history(const settings_file::Source& source) {
  return settings_file::read_keyed_lists<std::string>(source, read_folder);
}

Json write_history(const StoredHistory& stored) { return settings_file::write_keyed_lists<std::string>(stored, write_folder); }

// The file sits beside the accounts' sign-ins, so the folder it makes is this user's alone.
settings_file::SettingsFile<StoredHistory> history_at(const stdfs::path& path) {
  return {path, read_history, write_history, settings_file::Folder::Private};
}

settings_file::SettingsFile<StoredHistory> launch_history() { return history_at(launch_history_path()); }

}  // namespace

std::map<std::string, std::vector<std::string>> load_launch_history_at(const stdfs::path& path) {
  std::map<std::string, std::vector<std::string>> history;
  for (auto& [slug, list] : history_at(path).load().lists) history.emplace(slug, std::move(list.entries));
  return history;
}

void push_launch_location(std::string_view slug, std::string_view folder) {
  auto push = [&](StoredHistory& stored) {
    std::vector<std::string>& list = stored.lists[std::string(slug)].entries;
    std::erase(list, folder);
    list.insert(list.begin(), std::string(folder));
    if (list.size() > k_history_length) list.resize(k_history_length);
  };
  (void)launch_history().change(push, settings_file::Whose::SideEffect);
}

Status forget_launch_history(const std::string& slug) {
  auto forget = [&](StoredHistory& stored) { return stored.forget(slug); };
  return launch_history().change(forget, settings_file::Whose::SideEffect);
}

std::vector<std::string> get_launch_history(std::string_view name) {
  auto history = load_launch_history_at(launch_history_path());
  auto it = history.find(resolve_slug(name));
  return it == history.end() ? std::vector<std::string>{} : std::move(it->second);
}

}  // namespace engine::cli
