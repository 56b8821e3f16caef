#pragma once
// The one place where the engine's JSON conventions live.
//
// The system's own files and records keep their fields in the order they are declared
// (`Json`); the outside programs' files are edited generically and written with sorted keys
// (`SortedJson`), each number as it was read. Files are pretty-printed with a two-space indent
// and no final line feed; replies are compact. The system's records are read and written in
// json_record.h.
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

// Both write every number a reader kept as text (see `number_text`), and every `verbatim` value,
// back as that text.
std::string pretty(const Json& value);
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

// Three readers, one per purpose. Each takes exactly one JSON value with only white space around
// it, refuses a NUL byte anywhere and nesting deeper than `k_max_depth`, and costs time and memory
// linear in the text. Their error texts give the position and never quote the text, which may
// hold a secret.
inline constexpr size_t k_max_depth = 512;

// A text read leniently: a line of a transcript, a service's reply, a file that stands for its
// defaults when it does not read. A leading byte-order mark is read past, and a number beyond a
// double's range is refused.
template <class J = Json>
Result<J> parse(std::string_view text);
extern template Result<Json> parse<Json>(std::string_view);
extern template Result<SortedJson> parse<SortedJson>(std::string_view);

// An outside program's file, read to be edited key by key and written back whole by `pretty`.
// A leading byte-order mark, which editors and other programs may write, is dropped. A number
// with a fraction or an exponent, one beyond 64 bits, one beyond a double's range (which the other
// readers refuse) and -0 are held as their source text (see `number_text`), since a double would
// not always give them back as written, so that the keys the system does not own come back
// unchanged; integers that fit 64 bits stay numbers.
Result<SortedJson> parse_for_edit(std::string_view text);
// The text without a leading UTF-8 byte-order mark.
std::string_view drop_byte_order_mark(std::string_view text);
// The source text of a number that `parse_for_edit`, or `parse_document` for a user's file, kept;
// none for any other value.
std::optional<std::string_view> number_text(const SortedJson& value);
std::optional<std::string_view> number_text(const Json& value);
// A value that `pretty` writes as `text` itself: JSON text that was read and is to be written back
// exactly as it stood, such as an entry of a file that did not read.
Json verbatim(std::string_view text);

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

// Whose text a document is, which decides how `parse_document` reads it.
enum class Origin {
  // The system's own requests and replies: a leading byte-order mark is refused, and so is a
  // number beyond a double's range.
  System,
  // A file of the system's own that a user may have edited, restored or written with another
  // program: a leading byte-order mark is dropped, and every number that `parse_for_edit` keeps as
  // its source text is kept so here too, one beyond a double's range included, so that it reads.
  User,
};

// A strict parse that also remembers which objects held a key twice (the value keeps the last).
class Document {
 public:
  Json value;

  // The first key that the object at `pointer` (a JSON pointer from this document's root) held
  // twice; none when it held none.
  std::optional<std::string> duplicate_in(std::string_view pointer) const;
  // The member `key` of the root object as a document of its own (null when missing).
  Document member(std::string_view key) const;

  // Where the parse found keys given twice (json_reader.h).
  struct Duplicates;

 private:
  friend Result<Document> parse_document(std::string_view text, Origin origin);

  std::shared_ptr<const Duplicates> m_duplicates;
  std::string m_base;  // the pointer of this document's root within the parsed text
};
// Read strictly otherwise: fails with a short text when the text is not exactly one JSON value.
Result<Document> parse_document(std::string_view text, Origin origin = Origin::System);

}  // namespace engine::json
