#pragma once
// IDE integration: opening a project in an IDE under a CLI account, and the remembered
// workspaces of the CLI accounts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/json.h"
#include "engine/common/result.h"
#include "engine/settings_file.h"

namespace engine::ide {

// An IDE found on this machine.
struct Ide {
  std::string id;
  std::string name;
  std::string cli_path;

  bool operator==(const Ide&) const = default;
};
json::Json to_json(const Ide& ide);

// The IDEs found now, in a fixed order. Never fails.
std::vector<Ide> list_ides();
// A folder chooser; none when the user cancelled.
Result<std::optional<std::string>> pick_folder();

// Points the project's IDE terminals and a folder-open task at the account's configuration
// directory, then starts the IDE on the folder.
Status open_in_ide(std::string_view account, std::string_view ide_id, std::string_view project_path);
// The new text of `.vscode/settings.json`: `key`'s object gets CLAUDE_CONFIG_DIR.
Result<std::string> merge_vscode_settings(std::string_view existing, std::string_view config_dir, std::string_view key);
// The new text of `.vscode/tasks.json`: the tasks labelled `label` are replaced by one new task.
Result<std::string> merge_vscode_tasks(std::string_view existing, std::string_view label, std::string_view command,
                                       std::string_view config_dir, std::string_view task_type);

// A project opened under a CLI account, in an IDE or in a terminal ("terminal").
struct Workspace {
  std::string id;  // ide_id, U+0001, account_slug, U+0001, project_path
  std::string account_slug;
  std::string account_name;
  std::string ide_id;
  std::string ide_name;
  std::string project_path;
  std::optional<uint64_t> created;      // Unix seconds
  std::optional<uint64_t> last_opened;  // Unix seconds

  bool operator==(const Workspace&) const = default;
};
// Written and read from one list of the fields, in declaration order; read as an object
// (`duplicate` is a key it held twice) or an array, every field but the times required.
json::Json to_json(const Workspace& workspace);
Result<Workspace> read_workspace(const json::Json& value, std::optional<std::string> duplicate);

// Most workspaces kept per account.
inline constexpr size_t k_max_workspaces_per_account = 10;

// The id of the workspace of that IDE, account and folder.
std::string workspace_id(std::string_view ide_id, std::string_view account_slug, std::string_view project_path);

// Records a workspace, or stamps the one with the same id, and keeps the account's 10 most
// recently opened. `now` is Unix seconds. A launch or a reopening that records its folder is a
// side effect, which leaves a `workspaces.json` that does not read as it is.
Status save_workspace(std::string_view account_slug, std::string_view account_name, std::string_view ide_id,
                      std::string_view ide_name, std::string_view project_path, uint64_t now,
                      settings_file::Whose whose = settings_file::Whose::User);
// Every workspace, most recently opened first. Never fails.
std::vector<Workspace> list_workspaces();
// Removes every workspace with that id; an unknown id is no error.
Status delete_workspace(std::string_view id);
// Removes every workspace of the account, for an account that is purged.
Status delete_account_workspaces(std::string_view account_slug);

// Opens a remembered workspace again (a "terminal" one launches its account in a terminal) and,
// when that worked, stamps it with `now`.
Status open_workspace(std::string_view id, uint64_t now);

// The other accounts' workspaces in their order, then at most 10 of `account_slug`'s: all of
// them in their order when there are no more, else the most recently opened.
std::vector<Workspace> cap_workspaces_per_account(std::vector<Workspace> workspaces, std::string_view account_slug);

}  // namespace engine::ide
