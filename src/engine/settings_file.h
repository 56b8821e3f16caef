#pragma once
// The system's own settings files (preferences, browser and terminal choices, workspaces, saved
// models, launch history), read as a user may have left them: edited, restored, linked into a
// dotfiles folder. A file that holds a list reads entry by entry, so that an entry that does not
// read is left out and written back as it stood; a file that does not read as a whole is never
// written over before its bytes are kept beside it; a file that is a link is read and written
// where the link leads, and stays a link.
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/common/fs.h"
#include "engine/common/json.h"
#include "engine/common/json_record.h"
#include "engine/common/json_tokens.h"
#include "engine/common/result.h"

namespace engine::settings_file {

// Whose change it is, which decides what it does with a file that is there but does not read.
enum class Whose {
  // The user's own save, from a dialog: the file's bytes are first kept whole beside it and the
  // save is refused with a text that names the file and the copy; once a copy holds them, a save
  // starts the file afresh.
  User,
  // A step of another action (a launch recording its folder, a purge forgetting an account's
  // entries): the file is left as it is and the step worked out on the defaults alone, so that
  // the action goes on.
  SideEffect,
};

// What the file held where an entry was and did not read: its bytes, written back byte for byte,
// and what they hold as far as they read as JSON (null otherwise), for a change that must know
// whose it is.
struct Unread {
  std::string bytes;
  json::Json value;
};

// A settings file's text as read: a byte-order mark dropped, every number kept as written (see
// `json::Origin::User`), and each byte that is no part of a UTF-8 character (a Latin-1 letter,
// say) read as "?" and noted, so that only the entry it stands in fails to read.
class Source {
 public:
  using Element = json_tokens::Element;

  // Fails with the reader's text when the text is not one JSON value.
  static Result<Source> parse(std::string_view bytes);

  // The whole document as read.
  const json::Document& document() const { return m_document; }
  // The whole document, for a file that holds one record: refused when a byte of it is no UTF-8.
  Result<const json::Document*> record() const;
  // The elements of the root, or of the element `within`, when that is an array or an object;
  // refused, should they not be told apart (see `json_tokens::elements`), for then an entry
  // could be missed and lost.
  Result<std::vector<Element>> elements(const Element* within = nullptr) const;
  // The element's value read on its own: refused when a byte of it is no UTF-8.
  Result<json::Document> read(const Element& element) const;
  // Whether the element's key is UTF-8 as written.
  bool key_is_utf8(const Element& element) const { return clean(element.start, element.begin); }
  bool is_array(const Element& element) const { return m_text[element.begin] == '['; }
  // The element's value as the file holds it, to be written back so.
  Unread unread(const Element& element) const;

 private:
  // Whether no byte from `begin` to `end` was replaced.
  bool clean(size_t begin, size_t end) const;
  // What the element holds, a byte that is no UTF-8 read as "?"; null where that does not read.
  json::Json value_of(const Element& element) const;

  std::string m_bytes;             // the file's bytes
  std::string m_text;              // the same, each byte that is no UTF-8 replaced
  std::vector<size_t> m_not_utf8;  // where they were, in order
  json::Document m_document;
  size_t m_root = 0;  // where the root value begins, past the byte-order mark
};

// The steps of a `SettingsFile` that do not depend on what it holds.
namespace detail {

// The file as a change finds it, in its turn.
struct Found {
  std::filesystem::path target;       // where its links lead, where it is read and written
  std::optional<std::string> bytes;   // none when there is no file, or only white space
  std::optional<Source> source;       // when there are bytes and they parse
  // Why the file does not read as a whole, when it does not; without `bytes`, why it cannot be
  // read at all.
  std::optional<std::string> unreadable;
};

// What is at `path` now.
Found find(const std::filesystem::path& path);
// The source of the file at `path`, for a read that gives the defaults for every problem.
std::optional<Source> source_of(const std::filesystem::path& path);
// Whether a change may be written over a file that does not read: for the user's save, once a
// copy beside it holds its bytes (made by the first save, which is refused with a text naming the
// file and the copy); for a side effect, never (false, and said on standard error).
Result<bool> may_replace(const Found& found, Whose whose);
// Replaces the file whole with `text`, where its links lead, as the outside programs' files are
// (`platform::replace_file`): a link the user made stays a link.
Status replace(const std::filesystem::path& path, std::string_view text);

}  // namespace detail

// One settings file holding a `T`.
template <class T>
class SettingsFile {
 public:
  using Reader = Result<T> (*)(const Source& source);
  using Writer = json::Json (*)(const T& value);

  // `folder` says who may enter the file's folder when a change makes it: anyone the umask lets in,
  // or only this user (`Private`), for the files beside the accounts' sign-ins.
  SettingsFile(std::filesystem::path path, Reader reader, Writer writer, fs::Parent folder = fs::Parent::Public)
      : m_path(std::move(path)), m_reader(reader), m_writer(writer), m_folder(folder) {}

  const std::filesystem::path& path() const { return m_path; }

  // The stored value, or `T{}` when the file gives none.
  T load() const {
    auto source = detail::source_of(m_path);
    if (!source) return T{};
    return m_reader(*source).value_or(T{});
  }

  // Replaces the stored value, as the user's save.
  Status save(const T& value) const {
    return change([&](T& stored) { stored = value; });
  }

  // Loads, changes and saves as one step against the other changes of this and other
  // processes, so neither writes back the other's old value. `change` returns nothing (the value
  // is saved), whether it changed the value (saved only then), or a `Status` (saved unless it
  // failed, and then its error is returned). A file that does not read as a whole is treated as
  // `whose` says.
  template <class Change>
  Status change(Change change, Whose whose = Whose::User) const {
    auto lock = TRY(fs::lock_file(m_path, {}, m_folder));
    detail::Found found = detail::find(m_path);
    T value{};
    if (found.source) {
      if (auto read = m_reader(*found.source)) value = std::move(*read);
      else found.unreadable = std::move(read).error();
    }
    bool replaceable = true;
    if (found.unreadable) replaceable = TRY(detail::may_replace(found, whose));
    using Outcome = std::invoke_result_t<Change&, T&>;
    if constexpr (std::is_void_v<Outcome>) {
      change(value);
    } else if constexpr (std::is_same_v<Outcome, bool>) {
      if (!change(value)) return {};
    } else {
      TRY(change(value));
    }
    if (!replaceable) return {};
    return detail::replace(m_path, json::pretty(m_writer(value)));
  }

 private:
  std::filesystem::path m_path;
  Reader m_reader;
  Writer m_writer;
  fs::Parent m_folder;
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
  std::vector<Unread> unread;
};

// The entries of the root array, or of the array `within`.
template <class T>
Result<List<T>> read_entries(const Source& source, EntryReader<T> read_entry, const Source::Element* within = nullptr) {
  List<T> out;
  for (const Source::Element& element : TRY(source.elements(within))) {
    auto document = source.read(element);
    auto entry = document ? read_entry(document->value, document->duplicate_in("")) : fail(document.error());
    if (entry) out.entries.push_back(std::move(*entry));
    else out.unread.push_back(source.unread(element));
  }
  return out;
}

// Fails only when the document is not a JSON array.
template <class T>
Result<List<T>> read_list(const Source& source, EntryReader<T> read_entry) {
  if (!source.document().value.is_array()) return fail(json::invalid_type(source.document().value, "a sequence"));
  return read_entries(source, read_entry);
}

// The entries that did not read come first, so that the order of the others stays theirs.
template <class T>
json::Json write_list(const List<T>& list, EntryWriter<T> write_entry) {
  json::Json out = json::Json::array();
  for (const Unread& kept : list.unread) out.push_back(json::verbatim(kept.bytes));
  for (const T& entry : list.entries) out.push_back(write_entry(entry));
  return out;
}

// Lists under text keys, such as the accounts' slugs, each read as a `List`. A key given once
// whose value is no list at all is kept in `unread` as it stood: written back so while the key's
// list is empty, and as the first entry of its list once a change gives the key entries. A key
// given twice has all its lists read as one, in the order written, so that neither is lost.
template <class T>
struct KeyedLists {
  std::map<std::string, List<T>> lists;
  std::map<std::string, Unread> unread;

  // Drops everything kept under `key`; whether there was anything.
  bool forget(const std::string& key) { return (lists.erase(key) + unread.erase(key)) > 0; }
};

// Fails only when the document is not a JSON object, or a key of it is no UTF-8.
template <class T>
Result<KeyedLists<T>> read_keyed_lists(const Source& source, EntryReader<T> read_entry) {
  if (!source.document().value.is_object()) return fail(json::invalid_type(source.document().value, "a map"));
  const std::vector<Source::Element> members = TRY(source.elements());
  std::map<std::string, size_t> given;
  for (const Source::Element& member : members) {
    if (!source.key_is_utf8(member)) return fail("a key that is not UTF-8 text");
    ++given[member.key];
  }
  KeyedLists<T> out;
  for (const Source::Element& member : members) {
    if (!source.is_array(member) && given[member.key] == 1) {
      out.unread.emplace(member.key, source.unread(member));
      continue;
    }
    List<T>& list = out.lists[member.key];
    if (!source.is_array(member)) {
      list.unread.push_back(source.unread(member));
      continue;
    }
    List<T> read = TRY(read_entries(source, read_entry, &member));
    std::move(read.entries.begin(), read.entries.end(), std::back_inserter(list.entries));
    std::move(read.unread.begin(), read.unread.end(), std::back_inserter(list.unread));
  }
  return out;
}

template <class T>
json::Json write_keyed_lists(const KeyedLists<T>& keyed, EntryWriter<T> write_entry) {
  std::map<std::string, json::Json> members;
  for (const auto& [key, kept] : keyed.unread) members.emplace(key, json::verbatim(kept.bytes));
  for (const auto& [key, list] : keyed.lists) {
    auto kept = keyed.unread.find(key);
    if (kept == keyed.unread.end()) {
      members.insert_or_assign(key, write_list(list, write_entry));
    } else if (!list.entries.empty() || !list.unread.empty()) {
      List<T> with_kept = list;
      with_kept.unread.insert(with_kept.unread.begin(), kept->second);
      members.insert_or_assign(key, write_list(with_kept, write_entry));
    }
  }
  json::Json out = json::Json::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

}  // namespace engine::settings_file
