#pragma once
// The system's own settings files (preferences, browser and terminal choices, workspaces): read
// whole with defaults for any problem, replaced whole in one step, changed one step at a time.
#include <filesystem>
#include <optional>
#include <utility>

#include "engine/common/fs.h"
#include "engine/common/json.h"
#include "engine/common/result.h"

namespace engine::settings_file {

// The parsed file; none when it is missing, unreadable, not UTF-8 or not exactly one JSON value.
std::optional<json::Document> read(const std::filesystem::path& path);
// Replaces the file whole with the document pretty-printed, creating its folder first.
Status write(const std::filesystem::path& path, const json::Json& document);

// One settings file holding a `T`.
template <class T>
class SettingsFile {
 public:
  using Reader = Result<T> (*)(const json::Document& document);
  using Writer = json::Json (*)(const T& value);

  SettingsFile(std::filesystem::path path, Reader reader, Writer writer)
      : m_path(std::move(path)), m_reader(reader), m_writer(writer) {}

  const std::filesystem::path& path() const { return m_path; }

  // The stored value, or `T{}` when the file gives none.
  T load() const {
    auto document = read(m_path);
    if (!document) return T{};
    return m_reader(*document).value_or(T{});
  }

  Status save(const T& value) const { return write(m_path, m_writer(value)); }

  // Loads, changes and saves as one step against the other changes of this and other
  // processes, so neither writes back the other's old value.
  template <class Change>
  Status change(Change change) const {
    // The folder first, so that the other processes take turns from the first change on.
    if (m_path.has_parent_path()) TRY(fs::create_dirs(m_path.parent_path()));
    auto lock = TRY(fs::lock_file(m_path));
    T value = load();
    change(value);
    return save(value);
  }

 private:
  std::filesystem::path m_path;
  Reader m_reader;
  Writer m_writer;
};

}  // namespace engine::settings_file
