#include "engine/ide.h"

#include <algorithm>

#include "engine/common/fs.h"
#include "engine/ide_imp_linux.h"

namespace engine::ide {

using json::Json;

Json to_json(const Workspace& w) {
  Json out = Json::object();
  out["id"] = w.id;
  out["account_slug"] = w.account_slug;
  out["account_name"] = w.account_name;
  out["ide_id"] = w.ide_id;
  out["ide_name"] = w.ide_name;
  out["project_path"] = w.project_path;
  out["created"] = json::nullable(w.created);
  out["last_opened"] = json::nullable(w.last_opened);
  return out;
}

std::string workspace_id(std::string_view ide_id, std::string_view account_slug, std::string_view project_path) {
  std::string id(ide_id);
  id += '\x01';
  id += account_slug;
  id += '\x01';
  id += project_path;
  return id;
}

namespace {

// Most recently opened first, never opened last; equal times keep their order.
void sort_by_last_opened(std::vector<Workspace>& workspaces) {
  std::stable_sort(workspaces.begin(), workspaces.end(), [](const Workspace& a, const Workspace& b) {
    return a.last_opened && (!b.last_opened || *a.last_opened > *b.last_opened);
  });
}

}  // namespace

std::vector<Workspace> cap_workspaces_per_account(std::vector<Workspace> workspaces, std::string_view account_slug) {
  std::vector<Workspace> out, mine;
  for (Workspace& w : workspaces) (w.account_slug == account_slug ? mine : out).push_back(std::move(w));
  if (mine.size() > MAX_WORKSPACES_PER_ACCOUNT) {
    sort_by_last_opened(mine);
    mine.resize(MAX_WORKSPACES_PER_ACCOUNT);
  }
  for (Workspace& w : mine) out.push_back(std::move(w));
  return out;
}

Status save_workspace(std::string_view account_slug, std::string_view account_name, std::string_view ide_id,
                      std::string_view ide_name, std::string_view project_path, uint64_t now) {
  std::string id = workspace_id(ide_id, account_slug, project_path);
  // Concurrent saves and deletes within this process take turns, so none loses another's change.
  auto lock = fs::lock_file(imp_linux::workspaces_path());
  std::vector<Workspace> workspaces = imp_linux::load_workspaces();
  auto same = std::find_if(workspaces.begin(), workspaces.end(), [&](const Workspace& w) { return w.id == id; });
  if (same != workspaces.end()) {
    same->last_opened = now;
  } else {
    workspaces.push_back(Workspace{
        .id = std::move(id),
        .account_slug = std::string(account_slug),
        .account_name = std::string(account_name),
        .ide_id = std::string(ide_id),
        .ide_name = std::string(ide_name),
        .project_path = std::string(project_path),
        .created = now,
        .last_opened = now,
    });
  }
  return imp_linux::save_workspaces(cap_workspaces_per_account(std::move(workspaces), account_slug));
}

std::vector<Workspace> list_workspaces() {
  std::vector<Workspace> workspaces = imp_linux::load_workspaces();
  sort_by_last_opened(workspaces);
  return workspaces;
}

Status delete_workspace(std::string_view id) {
  auto lock = fs::lock_file(imp_linux::workspaces_path());
  std::vector<Workspace> workspaces = imp_linux::load_workspaces();
  std::erase_if(workspaces, [&](const Workspace& w) { return w.id == id; });
  return imp_linux::save_workspaces(workspaces);
}

}  // namespace engine::ide
