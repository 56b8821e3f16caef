#include "engine/ide.h"

#include <algorithm>

#include "engine/cli/cli.h"
#include "engine/cli/imp_linux.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/json_record.h"
#include "engine/common/process.h"
#include "engine/common/text.h"
#include "engine/ide_imp_linux.h"
#include "engine/linux_dialog.h"
#include "engine/platform.h"

namespace engine::ide {

using json::Json;

namespace {

constexpr auto k_workspace_fields = json::fields(
    "struct Workspace", json::field("id", &Workspace::id), json::field("account_slug", &Workspace::account_slug),
    json::field("account_name", &Workspace::account_name), json::field("ide_id", &Workspace::ide_id),
    json::field("ide_name", &Workspace::ide_name), json::field("project_path", &Workspace::project_path),
    json::field("created", &Workspace::created), json::field("last_opened", &Workspace::last_opened));

constexpr auto k_ide_fields = json::fields("struct Ide", json::field("id", &Ide::id), json::field("name", &Ide::name),
                                           json::field("cli_path", &Ide::cli_path));

}  // namespace

Json to_json(const Workspace& w) { return json::write_record(w, k_workspace_fields); }

Result<Workspace> read_workspace(const Json& value, std::optional<std::string> duplicate) {
  return json::read_record(value, k_workspace_fields, std::move(duplicate));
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
  if (mine.size() > k_max_workspaces_per_account) {
    sort_by_last_opened(mine);
    mine.resize(k_max_workspaces_per_account);
  }
  for (Workspace& w : mine) out.push_back(std::move(w));
  return out;
}

Status save_workspace(std::string_view account_slug, std::string_view account_name, std::string_view ide_id,
                      std::string_view ide_name, std::string_view project_path, uint64_t now,
                      settings_file::Whose whose) {
  std::string id = workspace_id(ide_id, account_slug, project_path);
  auto record = [&](std::vector<Workspace>& workspaces) {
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
    workspaces = cap_workspaces_per_account(std::move(workspaces), account_slug);
  };
  Status saved = imp_linux::change_workspaces(record, whose);
  return could_not(fmt("save the workspace of {}", text::bounded(account_name)), std::move(saved));
}

std::vector<Workspace> list_workspaces() {
  std::vector<Workspace> workspaces = imp_linux::load_workspaces();
  sort_by_last_opened(workspaces);
  return workspaces;
}

Status delete_workspace(std::string_view id) {
  auto remove = [&](std::vector<Workspace>& workspaces) {
    std::erase_if(workspaces, [&](const Workspace& w) { return w.id == id; });
  };
  Status removed = imp_linux::change_workspaces(remove, settings_file::Whose::User);
  return could_not("remove the workspace", std::move(removed));
}

Status delete_account_workspaces(std::string_view account_slug) { return imp_linux::forget_workspaces(account_slug); }

// ---- IDEs and opening a project ----

Json to_json(const Ide& ide) { return json::write_record(ide, k_ide_fields); }

std::vector<Ide> list_ides() { return imp_linux::detect_ides(); }

Result<std::optional<std::string>> pick_folder() { return linux_dialog::pick_folder("Select a project folder"); }

namespace {

using json::SortedJson;

// A project file of the IDE as text. A missing file is empty; one that exists but cannot be read
// is an error, so it is never rewritten as if it were empty.
Result<std::string> read_project_file(const std::filesystem::path& path, std::string_view shown) {
  auto bytes = TRY(fs::read_if_present(path));
  if (!bytes) return std::string();
  if (!text::is_valid_utf8(*bytes))
    return fail(fmt("existing .vscode/{} is not valid JSON: stream did not contain valid UTF-8", shown));
  return std::move(*bytes);
}

// Replaces the file whole, keeping the permission bits it had. A link there (a project's settings
// kept elsewhere by a tool such as GNU stow) stays a link, and the file it names is replaced.
Status write_project_file(const std::filesystem::path& path, std::string_view bytes) {
  return could_not(fmt("write {}", text::lossy_utf8(path.string())),
                   platform::replace_file(path, bytes, std::nullopt, fs::Parent::Public));
}

}  // namespace

Result<std::string> merge_vscode_settings(std::string_view existing, std::string_view config_dir, std::string_view key) {
  SortedJson doc = SortedJson::object();
  if (!text::is_blank(json::drop_byte_order_mark(existing))) {
    auto parsed = json::parse_for_edit(existing);
    if (!parsed) return fail(fmt("existing .vscode/settings.json is not valid JSON: {}", parsed.error()));
    doc = std::move(*parsed);
    if (!doc.is_object()) return fail("settings.json root is not an object");
  }
  if (!doc.contains(key)) doc[std::string(key)] = SortedJson::object();
  SortedJson& env = doc[std::string(key)];
  if (!env.is_object()) return fail(fmt("{} is not an object", key));
  env["CLAUDE_CONFIG_DIR"] = std::string(config_dir);
  return json::pretty(doc);
}

Result<std::string> merge_vscode_tasks(std::string_view existing, std::string_view label, std::string_view command,
                                       std::string_view config_dir, std::string_view task_type) {
  SortedJson doc = SortedJson{{"version", "2.0.0"}, {"tasks", SortedJson::array()}};
  if (!text::is_blank(json::drop_byte_order_mark(existing))) {
    auto parsed = json::parse_for_edit(existing);
    if (!parsed) return fail(fmt("existing .vscode/tasks.json is not valid JSON: {}", parsed.error()));
    doc = std::move(*parsed);
    if (!doc.is_object()) return fail("tasks.json root is not an object");
  }
  if (!doc.contains("version")) doc["version"] = "2.0.0";
  if (!doc.contains("tasks")) doc["tasks"] = SortedJson::array();
  SortedJson& tasks = doc["tasks"];
  if (!tasks.is_array()) return fail("tasks.json 'tasks' is not an array");
  SortedJson kept = SortedJson::array();
  for (auto& task : tasks) {
    bool ours = task.is_object() && task.contains("label") && task["label"].is_string() && task["label"] == label;
    if (!ours) kept.push_back(std::move(task));
  }
  kept.push_back(SortedJson{
      {"command", std::string(command)},
      {"label", std::string(label)},
      {"options", {{"env", {{"CLAUDE_CONFIG_DIR", std::string(config_dir)}}}}},
      {"presentation", {{"clear", false}, {"focus", true}, {"panel", "dedicated"}, {"reveal", "always"}}},
      {"problemMatcher", SortedJson::array()},
      {"runOptions", {{"runOn", "folderOpen"}}},
      {"type", std::string(task_type)},
  });
  tasks = std::move(kept);
  return json::pretty(doc);
}

Status open_in_ide(std::string_view account, std::string_view ide_id, std::string_view project_path) {
  TRY(cli::usable_data_home(cli::data_home()));
  std::string slug = cli::imp_linux::resolve_slug(account);
  if (slug.empty()) return fail("Invalid account name.");
  std::error_code ec;
  if (!std::filesystem::is_directory(std::string(project_path), ec)) return fail(fmt("Not a folder: {}", text::bounded(project_path)));
  auto ide_path = imp_linux::ide_cli(ide_id);
  if (!ide_path) return fail(fmt("IDE not found: {}", text::bounded(ide_id)));
  // The IDE gets one unambiguous folder, whatever form the page sent.
  std::filesystem::path project = std::filesystem::absolute(std::string(project_path), ec).lexically_normal();
  if (ec) return fail(fs::os_error(ec));
  if (!project.has_filename() && project.has_relative_path()) project = project.parent_path();
  std::string config_dir = text::lossy_utf8((cli::imp_linux::config_root() / slug).string());
  std::string command = cli::imp_linux::claude_bin_string();
  if (cli::imp_linux::login_present(slug)) cli::imp_linux::mark_onboarded(slug);

  std::filesystem::path vscode = project / ".vscode";
  std::string settings = TRY(read_project_file(vscode / "settings.json", "settings.json"));
  TRY(write_project_file(vscode / "settings.json",
                         TRY(merge_vscode_settings(settings, config_dir, "terminal.integrated.env.linux"))));
  std::string tasks = TRY(read_project_file(vscode / "tasks.json", "tasks.json"));
  std::string label = fmt("Claude Code \u2014 {}", account);
  TRY(write_project_file(vscode / "tasks.json", TRY(merge_vscode_tasks(tasks, label, command, config_dir, "process"))));
  return platform::spawn_detached_in(*ide_path, {project.string()}, project);
}

Status open_workspace(std::string_view id, uint64_t now) {
  std::optional<Workspace> found;
  for (auto& workspace : imp_linux::load_workspaces()) {
    if (workspace.id == id) {
      found = std::move(workspace);
      break;
    }
  }
  if (!found) return fail("No such workspace");
  const Workspace& w = *found;
  if (w.ide_id == "terminal")
    TRY(cli::launch(w.account_name, {.folder = w.project_path}));
  else
    TRY(open_in_ide(w.account_name, w.ide_id, w.project_path));
  return save_workspace(w.account_slug, w.account_name, w.ide_id, w.ide_name, w.project_path, now,
                        settings_file::Whose::SideEffect);
}

}  // namespace engine::ide
