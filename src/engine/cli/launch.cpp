// Sign-in, launch and resume of CLI accounts in a terminal, and the launch history.
#include "engine/cli/cli.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "engine/cli/imp_linux.h"
#include "engine/common/atomic_write.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/text.h"
#include "engine/ide.h"
#include "engine/platform.h"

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
  auto bin = imp_linux::claude_bin();
  if (!bin) return fail("Claude Code CLI not found (install `claude`).");
  return imp_linux::open_in_terminal(
      {"env", "CLAUDE_CONFIG_DIR=" + imp_linux::account_dir(slug).string(), bin->string(), "auth", "login"},
      platform::home());
}

Status launch(std::string_view name, const LaunchOptions& options) {
  std::string slug = TRY(existing_account(name));
  if (options.folder) TRY(check_project_folder(*options.folder, "The project folder does not exist: {}"));
  if (imp_linux::login_present(slug)) imp_linux::mark_onboarded(slug);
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
    (void)ide::save_workspace(slug, name, "terminal", "Terminal", *folder, now_secs());
  }
  return {};
}

Status resume(std::string_view name, std::string_view cwd, std::string_view session_id) {
  if (!is_session_id(session_id)) return fail("That is not a Claude Code session id.");
  TRY(check_project_folder(cwd, "The session's project folder no longer exists: {}"));
  std::string slug = TRY(existing_account(name));
  if (imp_linux::login_present(slug)) imp_linux::mark_onboarded(slug);
  return imp_linux::open_in_terminal({imp_linux::launcher_path(slug).string(), "--resume", std::string(session_id)},
                                     std::string(cwd));
}

std::map<std::string, std::vector<std::string>> load_launch_history_at(const stdfs::path& path) {
  auto text = fs::read_utf8(path, fs::Links::Refuse);
  if (!text) return {};
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return {};
  std::map<std::string, std::vector<std::string>> history;
  for (const auto& [slug, folders] : doc->items()) {
    if (!folders.is_array()) return {};
    std::vector<std::string>& list = history[slug];
    for (const Json& folder : folders) {
      if (!folder.is_string()) return {};
      list.push_back(folder.get<std::string>());
    }
  }
  return history;
}

void push_launch_location(std::string_view slug, std::string_view folder) {
  stdfs::path path = launch_history_path();
  // One read-change-write at a time, and the file replaced whole: a launch reading it while
  // another writes must never see a torn file and then drop every account's history.
  auto lock = fs::lock_file(path);
  if (!lock) return;
  auto history = load_launch_history_at(path);
  std::vector<std::string>& list = history[std::string(slug)];
  std::erase(list, folder);
  list.insert(list.begin(), std::string(folder));
  if (list.size() > k_history_length) list.resize(k_history_length);
  if (!fs::private_dir(path.parent_path())) return;
  Json out = Json::object();
  for (const auto& [key, folders] : history) out[key] = folders;
  (void)fs::write_atomic(path, json::pretty(out));
}

std::vector<std::string> get_launch_history(std::string_view name) {
  auto history = load_launch_history_at(launch_history_path());
  auto it = history.find(resolve_slug(name));
  return it == history.end() ? std::vector<std::string>{} : std::move(it->second);
}

}  // namespace engine::cli
