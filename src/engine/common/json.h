#pragma once
// The one place where the engine's JSON conventions live.
//
// The system's own files and records keep their fields in the order they are declared
// (`Json`); the outside programs' files are edited generically and written with sorted keys
// (`SortedJson`), each number as it was read. Files are pretty-printed with a two-space indent
// and no final line feed; replies are compact.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/common/result.h"

namespace engine::json {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

std::string pretty(const Json& value);
// Writes every number that `parse_for_edit` kept as text back as that text.
std::string pretty(const SortedJson& value);

template <class J>
std::string compact(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// An optional value as itself, or null.
template <class T>
Json nullable(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Every reader below takes exactly one JSON value with only white space around it, refuses a NUL
// byte anywhere and nesting deeper than `k_max_depth`, and costs time and memory linear in the
// text. Their error texts give the position and never quote the text, which may hold a secret.
inline constexpr size_t k_max_depth = 512;

// Lenient parses: nullopt for anything the readers refuse.
std::optional<Json> parse(std::string_view text);
std::optional<SortedJson> parse_sorted(std::string_view text);
// The same, failing with the reader's message.
Result<SortedJson> parse_sorted_explained(std::string_view text);

// An outside program's file, read to be edited key by key and written back whole by `pretty`.
// A leading byte-order mark, which editors and other programs may write, is dropped. A number
// with a fraction or an exponent, one beyond 64 bits, one beyond a double's range (which the other
// readers refuse) and -0 are held as their source text (see `number_text`), since a double would
// not always give them back as written, so that the keys the system does not own come back
// unchanged; integers that fit 64 bits stay numbers.
Result<SortedJson> parse_for_edit(std::string_view text);
// The text without a leading UTF-8 byte-order mark.
std::string_view drop_byte_order_mark(std::string_view text);
// The source text of a number that `parse_for_edit` kept; none for any other value.
std::optional<std::string_view> number_text(const SortedJson& value);

// The reference token of an object key in a JSON pointer: "~" and "/" escaped.
std::string pointer_token(std::string_view key);

// The member `key` of an object when it is a JSON string; none otherwise.
template <class J>
std::optional<std::string> string_member(const J& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->template get<std::string>();
}

// A parse that also remembers which objects held a key twice (the value keeps the last).
class Document {
 public:
  Json value;

  // The first key that the object at `pointer` (a JSON pointer from this document's root) held
  // twice; none when it held none.
  std::optional<std::string> duplicate_in(std::string_view pointer) const;
  // The member `key` of the root object as a document of its own (null when missing).
  Document member(std::string_view key) const;

  // Where the parse found keys given twice; shared by a document and its members.
  struct Duplicates;

 private:
  friend Result<Document> parse_document(std::string_view text);

  std::shared_ptr<const Duplicates> m_duplicates;
  std::string m_base;  // the pointer of this document's root within the parsed text
};
// Fails with a short text when the text is not exactly one JSON value. Stricter than the lenient
// parses: a leading byte-order mark is refused too.
Result<Document> parse_document(std::string_view text);

// Wording of the readers' errors. They name what was found by its kind alone, never by its
// value: a key pasted into the wrong field must not come back in the message.
std::string describe(const Json& value);  // "string", "integer", "negative integer", "map", ...
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
// A reader's error within a record's field: "field `bridge`: invalid type: ...".
std::string in_field(std::string_view key, std::string_view error);

// Scalars as the record readers and the command arguments accept them.
Result<std::string> as_string(const Json& v);
Result<bool> as_bool(const Json& v);
Result<uint64_t> as_u64(const Json& v);
Result<uint16_t> as_u16(const Json& v);

// Reads a record given as an object of named fields or as an array of values in field order.
// Fields must be read in their declared order.
class RecordReader {
 public:
  // `record` names it in errors ("struct AppPrefs"); `duplicate` is the key the object held twice.
  static Result<RecordReader> open(const Json& value, std::string record, size_t field_count,
                                   std::optional<std::string> duplicate = std::nullopt);

  // A required field when `fallback` is nullopt.
  Result<bool> boolean(std::string_view key, std::optional<bool> fallback);
  Result<std::optional<bool>> optional_boolean(std::string_view key);
  Result<std::string> string(std::string_view key, std::optional<std::string> fallback);
  Result<std::optional<std::string>> optional_string(std::string_view key);
  Result<std::optional<uint16_t>> optional_u16(std::string_view key);
  Result<std::optional<uint64_t>> optional_u64(std::string_view key);
  // An object field; nullptr when it is not given or null.
  Result<const Json*> optional_map(std::string_view key);

 private:
  RecordReader(const Json& value, std::string record, size_t field_count)
      : m_value(&value), m_record(std::move(record)), m_field_count(field_count) {}
  // The field's value, or nullptr when it is not given.
  const Json* next(std::string_view key);
  std::string missing(std::string_view key) const;

  const Json* m_value;
  std::string m_record;
  size_t m_field_count;
  size_t m_index = 0;
};

}  // namespace engine::json
