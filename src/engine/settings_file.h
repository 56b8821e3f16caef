#pragma once
// The system's own settings files (preferences, browser and terminal choices, workspaces, saved
// models, launch history): read whole with defaults for any problem, replaced whole in one step,
// changed one step at a time. A file that holds a list reads it entry by entry.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/common/fs.h"
#include "engine/common/json.h"
#include "engine/common/json_record.h"
#include "engine/common/result.h"

namespace engine::settings_file {

// Who may enter the file's folder when a write makes it: anyone the umask lets in, or only this
// user (0700), for the files beside the accounts' sign-ins.
enum class Folder { Shared, Private };

// The parsed file; none when it is missing, unreadable, not UTF-8 or not exactly one JSON value.
std::optional<json::Document> read(const std::filesystem::path& path);
// Creates a settings file's folder with its missing parents.
Status make_folder(const std::filesystem::path& dir, Folder folder);
// Replaces the file whole with the document pretty-printed, creating its folder first.
Status write(const std::filesystem::path& path, const json::Json& document, Folder folder = Folder::Shared);

// One settings file holding a `T`.
template <class T>
class SettingsFile {
 public:
  using Reader = Result<T> (*)(const json::Document& document);
  using Writer = json::Json (*)(const T& value);

  SettingsFile(std::filesystem::path path, Reader reader, Writer writer, Folder folder = Folder::Shared)
      : m_path(std::move(path)), m_reader(reader), m_writer(writer), m_folder(folder) {}

  const std::filesystem::path& path() const { return m_path; }

  // The stored value, or `T{}` when the file gives none.
  T load() const {
    auto document = read(m_path);
    if (!document) return T{};
    return m_reader(*document).value_or(T{});
  }

  Status save(const T& value) const { return write(m_path, m_writer(value), m_folder); }

  // Loads, changes and saves as one step against the other changes of this and other
  // processes, so neither writes back the other's old value. `change` returns nothing (the value
  // is saved), whether it changed the value (saved only then), or a `Status` (saved unless it
  // failed, and then its error is returned).
  template <class Change>
  Status change(Change change) const {
    // The folder first, so that the other processes take turns from the first change on.
    if (m_path.has_parent_path()) TRY(make_folder(m_path.parent_path(), m_folder));
    auto lock = TRY(fs::lock_file(m_path));
    T value = load();
    using Outcome = std::invoke_result_t<Change&, T&>;
    if constexpr (std::is_void_v<Outcome>) {
      change(value);
    } else if constexpr (std::is_same_v<Outcome, bool>) {
      if (!change(value)) return {};
    } else {
      TRY(change(value));
    }
    return save(value);
  }

 private:
  std::filesystem::path m_path;
  Reader m_reader;
  Writer m_writer;
  Folder m_folder;
};

// ---- Files that hold lists ----

// Reads one entry of a list; `duplicate` is a key that the entry's object held twice.
template <class T>
using EntryReader = Result<T> (*)(const json::Json& value, std::optional<std::string> duplicate);
template <class T>
using EntryWriter = json::Json (*)(const T& entry);

// A list read entry by entry. An entry that does not read is left out of `entries` and kept in
// `unread` as it stood, to be written back with the others: one bad entry, say one edited by
// hand, neither empties the list nor is lost at the next save.
template <class T>
struct List {
  std::vector<T> entries;
  std::vector<json::Json> unread;
};

// Fails only when the document is not a JSON array.
template <class T>
Result<List<T>> read_list(const json::Document& list, EntryReader<T> read_entry) {
  if (!list.value.is_array()) return fail(json::invalid_type(list.value, "a sequence"));
  List<T> out;
  for (size_t i = 0; i < list.value.size(); ++i) {
    auto entry = read_entry(list.value[i], list.duplicate_in("/" + std::to_string(i)));
    if (entry) out.entries.push_back(std::move(*entry));
    else out.unread.push_back(list.value[i]);
  }
  return out;
}

// The entries that did not read come first, so that the order of the others stays theirs.
template <class T>
json::Json write_list(const List<T>& list, EntryWriter<T> write_entry) {
  json::Json out = json::Json::array();
  for (const json::Json& kept : list.unread) out.push_back(kept);
  for (const T& entry : list.entries) out.push_back(write_entry(entry));
  return out;
}

// Lists under text keys, such as the accounts' slugs, each read as a `List`. A key whose value is
// no list at all is kept in `unread` as it stood, until a change gives that key a list.
template <class T>
struct KeyedLists {
  std::map<std::string, List<T>> lists;
  std::map<std::string, json::Json> unread;

  // Drops everything kept under `key`; whether there was anything.
  bool forget(const std::string& key) { return (lists.erase(key) + unread.erase(key)) > 0; }
};

// Fails only when the document is not a JSON object.
template <class T>
Result<KeyedLists<T>> read_keyed_lists(const json::Document& document, EntryReader<T> read_entry) {
  if (!document.value.is_object()) return fail(json::invalid_type(document.value, "a map"));
  KeyedLists<T> out;
  for (const auto& [key, value] : document.value.items()) {
    if (auto list = read_list(document.member(key), read_entry)) out.lists.emplace(key, std::move(*list));
    else out.unread.emplace(key, value);
  }
  return out;
}

template <class T>
json::Json write_keyed_lists(const KeyedLists<T>& keyed, EntryWriter<T> write_entry) {
  std::map<std::string, json::Json> members;
  for (const auto& [key, kept] : keyed.unread) members.emplace(key, kept);
  for (const auto& [key, list] : keyed.lists) members.insert_or_assign(key, write_list(list, write_entry));
  json::Json out = json::Json::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

}  // namespace engine::settings_file
