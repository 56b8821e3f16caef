#include "engine/ide_imp_linux.h"

#include <string>

#include "engine/cli_imp_linux.h"
#include "engine/common/fs.h"
#include "engine/platform.h"

namespace engine::ide::imp_linux {

using json::Json;

std::filesystem::path workspaces_path() { return cli::imp_linux::config_root() / "workspaces.json"; }

namespace {

Result<Workspace> read_workspace(const Json& value, std::optional<std::string> duplicate) {
  auto reader = TRY(json::RecordReader::open(value, "struct Workspace", 8, std::move(duplicate)));
  Workspace w;
  w.id = TRY(reader.string("id", std::nullopt));
  w.account_slug = TRY(reader.string("account_slug", std::nullopt));
  w.account_name = TRY(reader.string("account_name", std::nullopt));
  w.ide_id = TRY(reader.string("ide_id", std::nullopt));
  w.ide_name = TRY(reader.string("ide_name", std::nullopt));
  w.project_path = TRY(reader.string("project_path", std::nullopt));
  w.created = TRY(reader.optional_u64("created"));
  w.last_opened = TRY(reader.optional_u64("last_opened"));
  return w;
}

Result<std::vector<Workspace>> read_workspaces(std::string_view text) {
  json::Document doc = TRY(json::parse_document(text));
  if (!doc.value.is_array()) return fail("not a list");
  std::vector<Workspace> out;
  out.reserve(doc.value.size());
  for (size_t i = 0; i < doc.value.size(); ++i)
    out.push_back(TRY(read_workspace(doc.value[i], doc.duplicate_in("/" + std::to_string(i)))));
  return out;
}

}  // namespace

std::vector<Workspace> load_workspaces() {
  auto text = fs::read_file(workspaces_path());
  if (!text) return {};
  return read_workspaces(*text).value_or(std::vector<Workspace>{});
}

Status save_workspaces(const std::vector<Workspace>& workspaces) {
  std::filesystem::path path = workspaces_path();
  TRY(fs::create_dirs(path.parent_path()));
  Json out = Json::array();
  for (const Workspace& w : workspaces) out.push_back(to_json(w));
  // One step: a write cut short must not leave a file that reads as no workspaces at all.
  return platform::write_atomic(path, json::pretty(out));
}

}  // namespace engine::ide::imp_linux
