// Reading and writing the system's own settings files.
#include "engine/settings_file.h"

#include <algorithm>
#include <cstdio>

#include "engine/common/atomic_write.h"
#include "engine/common/format.h"
#include "engine/common/text.h"
#include "engine/platform.h"

namespace engine::settings_file {

namespace stdfs = std::filesystem;

namespace {

// U+FEFF in UTF-8, three bytes that some editors put before the text.
constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

// The file's bytes hold nothing but white space, after a byte-order mark.
bool blank(std::string_view bytes) {
  // Taken off first because the mark is not white space: a file of only the mark and a line break
  // counts as blank, and so as holding nothing to preserve.
  if (bytes.starts_with(k_byte_order_mark)) bytes.remove_prefix(k_byte_order_mark.size());
  return std::all_of(bytes.begin(), bytes.end(), json_tokens::is_space);
}

// For messages only: a path may hold bytes that are no UTF-8, so files are opened by the path
// itself and never by this text.
std::string shown(const stdfs::path& path) { return text::lossy_utf8(path.string()); }

}  // namespace

// ---- What a file holds ----

Result<Source> Source::parse(std::string_view bytes) {
  Source source;
  source.m_bytes = std::string(bytes);
  source.m_text = source.m_bytes;
  // Each byte is replaced by one, so that every place in the text is the same place in the bytes.
  for (size_t at = 0; at < source.m_text.size(); ++at) {
    // Jumps over the valid stretch to the next bad byte. For "a\xE9b", `at` goes to 1, that byte
    // becomes "?" and 1 is noted, then the next stretch ends at 3, the size, and the loop stops.
    at += text::valid_utf8_prefix(std::string_view(source.m_text).substr(at));
    if (at == source.m_text.size()) break;
    source.m_text[at] = '?';
    // Places are added in rising order, which the binary search in `clean` relies on.
    source.m_not_utf8.push_back(at);
  }
  source.m_document = TRY(json::parse_document(source.m_text, json::Origin::User));
  size_t root = source.m_text.starts_with(k_byte_order_mark) ? k_byte_order_mark.size() : 0;
  while (root < source.m_text.size() && json_tokens::is_space(source.m_text[root])) ++root;
  // `elements` starts from here when it is given no element, so the place must be that of the root
  // value's first character.
  source.m_root = root;
  return source;
}

// The range excludes `end`: with bad bytes at 4 and 20, 5 to 20 is clean and 5 to 21 is not.
bool Source::clean(size_t begin, size_t end) const {
  auto first = std::lower_bound(m_not_utf8.begin(), m_not_utf8.end(), begin);
  return first == m_not_utf8.end() || *first >= end;
}

// The pointer leads into this Source, so it must not be used after the Source is gone.
Result<const json::Document*> Source::record() const {
  if (!m_not_utf8.empty()) return fail("it is not UTF-8 text");
  return &m_document;
}

json::Json Source::value_of(const Element& element) const {
  auto read = json::parse_document(std::string_view(m_text).substr(element.begin, element.end - element.begin),
                                   json::Origin::User);
  return read ? std::move(read->value) : json::Json();
}

Result<std::vector<Source::Element>> Source::elements(const Element* within) const {
  auto found = json_tokens::elements(m_text, within ? within->begin : m_root);
  if (!found) return fail("its entries could not be told apart");
  return std::move(*found);
}

// The check comes before the parse, since a "?" inside a string parses well and would be taken for
// what the user wrote.
Result<json::Document> Source::read(const Element& element) const {
  if (!clean(element.begin, element.end)) return fail("it is not UTF-8 text");
  return json::parse_document(std::string_view(m_text).substr(element.begin, element.end - element.begin),
                              json::Origin::User);
}

Unread Source::unread(const Element& element) const {
  // Cuts the original bytes, not the text with its "?" marks, so that writing them back loses
  // nothing. The same offsets fit both because each replacement kept the length.
  return Unread{m_bytes.substr(element.begin, element.end - element.begin), value_of(element)};
}

namespace detail {

namespace {

struct Kept {
  stdfs::path path;
  bool made_now = false;
};

// Keeps the bytes of a file that does not read beside it, as "<name>.damaged-<n>" for the next n
// from 1: a name that says what it holds, and one no later copy takes. A copy already there that
// holds the same bytes is answered instead of a new one.
Result<Kept> keep_beside(const stdfs::path& target, std::string_view bytes) {
  // A bare file name has no parent path, and its folder is then the current one.
  const stdfs::path dir = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
  const std::string prefix = target.filename().string() + ".damaged-";
  unsigned long last = 0;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view number = std::string_view(name).substr(prefix.size());
    // At most nine digits, so that the conversion below cannot overflow and throw; names such as
    // ".damaged-" or ".damaged-old" are passed over.
    const bool counted = !number.empty() && number.size() <= 9 &&
                         std::all_of(number.begin(), number.end(), json_tokens::is_digit);
    if (!counted) continue;
    // Raised before the entry's kind is looked at, so a link or folder also uses up its number.
    // With 1 and 3 present the next copy is 4, not the free 2.
    last = std::max(last, std::stoul(std::string(number)));
    // The size comparison spares reading copies that cannot match.
    if (entry.is_symlink(ec) || !entry.is_regular_file(ec) || entry.file_size(ec) != bytes.size()) continue;
    if (fs::read_or_empty(entry.path(), fs::Links::Refuse) == bytes) return Kept{entry.path(), false};
  }
  // Whole or not at all, and never over what another writer put at the name meanwhile.
  const stdfs::path copy = dir / (prefix + std::to_string(last + 1));
  // Mode 0600 lets only the owner read the copy, whatever the damaged file allowed.
  TRY(fs::write_atomic(copy, bytes, {.mode = 0600, .existing = fs::Existing::Keep}));
  return Kept{copy, true};
}

}  // namespace

// Ends in one of three states: nothing there or blank (neither `bytes` nor `unreadable`), parsed
// (`bytes` and `source`), or not readable (`unreadable`, with `bytes` only if they could be read).
Found find(const stdfs::path& path) {
  Found found{.target = path};
  auto target = fs::chase(path, {.dangling_ok = true});
  if (!target) {
    found.unreadable = std::move(target).error();
    return found;
  }
  found.target = std::move(*target);
  auto bytes = fs::read_if_present(found.target);
  if (!bytes) {
    found.unreadable = std::move(bytes).error();
    return found;
  }
  // The outer result says whether reading worked, the inner optional whether there is a file. A
  // change then starts from the default value and may write.
  if (!*bytes || blank(**bytes)) return found;
  // Stored before the parse, so that when it fails `may_replace` still has the bytes to copy.
  found.bytes = std::move(**bytes);
  auto source = Source::parse(*found.bytes);
  if (source) found.source = std::move(*source);
  else found.unreadable = std::move(source).error();
  return found;
}

std::optional<Source> source_of(const stdfs::path& path) {
  Found found = find(path);
  return std::move(found.source);
}

// Needs `found.unreadable` to be set, as every message quotes it; `SettingsFile::change` calls
// this only then.
Result<bool> may_replace(const Found& found, Whose whose) {
  const std::string file = shown(found.target);
  if (whose == Whose::SideEffect) {
    std::fprintf(stderr, "lumivara: %s does not read (%s); it was left as it is.\n", file.c_str(),
                 found.unreadable->c_str());
    // False instead of an error, so that `change` still runs its step on the default value and
    // then skips the write.
    return false;
  }
  if (!found.bytes) return fail(fmt("{} cannot be read ({}), so nothing was saved over it.", file, *found.unreadable));
  auto kept = keep_beside(found.target, *found.bytes);
  if (!kept)
    return fail(fmt("{} does not read ({}), and no copy of it could be kept ({}), so nothing was saved over it.", file,
                    *found.unreadable, kept.error()));
  // The first save makes "<name>.damaged-1" and is refused; the second finds that copy, gets true
  // and goes ahead. Should the file change in between, its bytes match no copy, so another is made
  // and the save is refused again.
  if (!kept->made_now) return true;
  return fail(fmt("{} does not read ({}). Nothing was saved over it, and its contents are kept in {}; save again to "
                  "start the file afresh.",
                  file, *found.unreadable, shown(kept->path)));
}

Status replace(const stdfs::path& path, std::string_view text) { return platform::replace_file(path, text); }

}  // namespace detail

}  // namespace engine::settings_file
