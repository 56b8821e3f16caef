#include "engine/ide_imp_linux.h"

#include <initializer_list>
#include <string>

#include "engine/cli/root.h"
#include "engine/common/fs.h"
#include "engine/common/process.h"
#include "engine/common/system_root.h"
#include "engine/common/text.h"
#include "engine/platform.h"
#include "engine/settings_file.h"

namespace engine::ide::imp_linux {

namespace {

struct KnownIde {
  std::string_view id;
  std::string_view name;
  std::string_view command;
  // Relative places are under the home directory.
  std::initializer_list<std::string_view> candidates;
};

const KnownIde k_known_ides[] = {
    {"vscode", "Visual Studio Code", "code",
     {"/usr/bin/code", "/usr/share/code/bin/code", "/snap/bin/code", ".local/bin/code"}},
    {"cursor", "Cursor", "cursor", {"/usr/bin/cursor", "/opt/cursor/cursor", ".local/bin/cursor"}},
    {"windsurf", "Windsurf", "windsurf",
     {"/usr/bin/windsurf", "/usr/share/windsurf/bin/windsurf", ".codeium/windsurf/bin/windsurf",
      ".local/bin/windsurf"}},
    {"antigravity", "Antigravity IDE", "antigravity",
     {"/usr/bin/antigravity", "/usr/share/antigravity/bin/antigravity", ".local/bin/antigravity"}},
};

std::optional<std::string> find_command(const KnownIde& ide) {
  if (auto found = platform::look_up_program(ide.command)) return found->string();
  for (std::string_view candidate : ide.candidates) {
    std::filesystem::path path = candidate.starts_with('/') ? linux::system_path(candidate) : platform::home() / candidate;
    if (fs::is_regular_file(path)) return text::lossy_utf8(path.string());
  }
  return std::nullopt;
}

}  // namespace

std::vector<Ide> detect_ides() {
  std::vector<Ide> out;
  for (const KnownIde& ide : k_known_ides)
    if (auto path = find_command(ide)) out.push_back(Ide{std::string(ide.id), std::string(ide.name), *path});
  return out;
}

std::optional<std::string> ide_cli(std::string_view ide_id) {
  // Probing only the asked-for IDE finds the same path detection would.
  for (const KnownIde& ide : k_known_ides)
    if (ide.id == ide_id) return find_command(ide);
  return std::nullopt;
}

using json::Json;

std::filesystem::path workspaces_path() { return cli::imp_linux::config_root() / "workspaces.json"; }

namespace {

using StoredWorkspaces = settings_file::List<Workspace>;

Result<StoredWorkspaces> read_workspaces(const settings_file::Source& source) {
  return settings_file::read_list<Workspace>(source, read_workspace);
}

Json write_workspaces(const StoredWorkspaces& stored) {
  return settings_file::write_list<Workspace>(stored, [](const Workspace& w) { return to_json(w); });
}

settings_file::SettingsFile<StoredWorkspaces> stored() { return {workspaces_path(), read_workspaces, write_workspaces}; }

}  // namespace

std::vector<Workspace> load_workspaces() { return stored().load().entries; }

Status save_workspaces(const std::vector<Workspace>& workspaces) { return stored().save({.entries = workspaces}); }

Status change_workspaces(const std::function<void(std::vector<Workspace>&)>& change, settings_file::Whose whose) {
  return stored().change([&](StoredWorkspaces& workspaces) { change(workspaces.entries); }, whose);
}

Status forget_workspaces(std::string_view account_slug) {
  auto forget = [&](StoredWorkspaces& workspaces) {
    // One that does not read goes too when it names the account, so that none comes back to a
    // new account of the same slug once it is mended.
    const size_t erased =
        std::erase_if(workspaces.entries, [&](const Workspace& w) { return w.account_slug == account_slug; }) +
        std::erase_if(workspaces.unread, [&](const settings_file::Unread& kept) {
          return json::string_member(kept.value, "account_slug") == std::optional<std::string>(account_slug);
        });
    return erased > 0;
  };
  // A purge forgets them, which a file that does not read must not fail.
  return stored().change(forget, settings_file::Whose::SideEffect);
}

}  // namespace engine::ide::imp_linux
