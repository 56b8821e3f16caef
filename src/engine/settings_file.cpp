// Reading and writing the system's own settings files.
#include "engine/settings_file.h"

#include "engine/common/atomic_write.h"
#include "engine/platform.h"

namespace engine::settings_file {

std::optional<json::Document> read(const std::filesystem::path& path) {
  auto text = fs::read_utf8(path, fs::Links::Refuse);
  if (!text) return std::nullopt;
  auto document = json::parse_document(*text);
  if (!document) return std::nullopt;
  return std::move(*document);
}

Status make_folder(const std::filesystem::path& dir, Folder folder) {
  return folder == Folder::Private ? fs::private_dir(dir, fs::Links::Follow) : fs::create_dirs(dir);
}

Status write(const std::filesystem::path& path, const json::Json& document, Folder folder) {
  // Replaced whole, so a reader never meets half a file and takes it for the defaults.
  return fs::write_atomic(path, json::pretty(document),
                          {.parent = folder == Folder::Private ? fs::Parent::Private : fs::Parent::Public});
}

}  // namespace engine::settings_file
