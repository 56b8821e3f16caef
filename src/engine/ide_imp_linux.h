#pragma once
// The Linux side of the IDE integration: where the workspaces are stored.
#include <filesystem>
#include <vector>

#include "engine/common/result.h"
#include "engine/ide.h"

namespace engine::ide::imp_linux {

// `workspaces.json` in the CLI root.
std::filesystem::path workspaces_path();
// The stored list; empty when the file is missing, unreadable or not a list of workspaces.
std::vector<Workspace> load_workspaces();
// Writes the whole list, replacing the file in one step.
Status save_workspaces(const std::vector<Workspace>& workspaces);

}  // namespace engine::ide::imp_linux
