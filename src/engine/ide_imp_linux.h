#pragma once
// The Linux side of the IDE integration: finding the IDEs and where the workspaces are stored.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"
#include "engine/ide.h"
#include "engine/settings_file.h"

namespace engine::ide::imp_linux {

// Probes every known IDE: `which`, then its usual install places.
std::vector<Ide> detect_ides();
// The command path of the IDE with that id, when it is found now.
std::optional<std::string> ide_cli(std::string_view ide_id);

// `workspaces.json` in the CLI root.
std::filesystem::path workspaces_path();
// The stored workspaces that read; empty when the file is missing, unreadable or not a list. One
// that does not read is left out, and kept in the file by every change.
std::vector<Workspace> load_workspaces();
// Writes the whole list, replacing the file in one step.
Status save_workspaces(const std::vector<Workspace>& workspaces);
// Loads, changes and saves the list as one step against the other changes of this process; a
// file that does not read is treated as `whose` says.
Status change_workspaces(const std::function<void(std::vector<Workspace>&)>& change, settings_file::Whose whose);
// Removes every stored workspace of the account, those that do not read but name it included;
// writes nothing when there is none.
Status forget_workspaces(std::string_view account_slug);

}  // namespace engine::ide::imp_linux
