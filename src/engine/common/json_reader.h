#pragma once
// The engine's JSON reader, shared by the three ways of reading a text (json.cpp,
// json_numbers.cpp, json_document.cpp); nothing outside them includes it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/json.h"

namespace engine::json {

// Where a parse found keys given twice; shared by a document and its members.
struct Document::Duplicates {
  // A container that holds a duplicate or lies above one: its parent's place and its reference
  // token in the parent, so that a pointer is spelt only when it is asked for.
  struct Place {
    size_t parent;
    std::string token;
  };
  static constexpr size_t k_none = static_cast<size_t>(-1);

  std::vector<Place> places;
  std::vector<std::pair<size_t, std::string>> found;  // an object's place, the first key it held twice

  // Whether the place's pointer from the root is exactly `pointer`.
  bool spells(size_t place, std::string_view pointer) const;
};

namespace reader {

inline constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

// Marks a binary value as a number's source text, or as a value's whole text to be written back
// as it stood; JSON text itself never yields binary values.
inline constexpr uint64_t k_number_text = 0x6e756d62;  // "numb"
inline constexpr uint64_t k_verbatim_text = 0x76657262;  // "verb"

template <class J>
J kept_text(std::string_view text, uint64_t kind) {
  return J::binary(typename J::binary_t::container_type(text.begin(), text.end()), kind);
}

template <class J>
J kept_number(std::string_view text) {
  return kept_text<J>(text, k_number_text);
}

// The text a binary value of either kind holds, when `kind` is its kind or none is asked for.
template <class J>
std::optional<std::string_view> text_kept(const J& value, std::optional<uint64_t> kind = std::nullopt) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype()) return std::nullopt;
  if (kind ? bytes.subtype() != *kind : bytes.subtype() != k_number_text && bytes.subtype() != k_verbatim_text)
    return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// What a number becomes: the library's value, or (for editing) its source text wherever that
// value might not write it back as written: every number that is no 64-bit integer, and -0.
enum class Numbers { Values, KeepText };

// A number beyond a double's range, which the library refuses to read: it is read as a stand-in
// of the same length, so that positions in errors stay where they were, and given back its own
// text. `ordinal` counts the numbers before it that the library reads as doubles.
struct Oversized {
  size_t ordinal;
  std::string text;
};

// How one text is read.
struct Reading {
  Document::Duplicates* duplicates = nullptr;  // noted when given
  Numbers numbers = Numbers::Values;
  const std::vector<Oversized>* oversized = nullptr;  // the stand-ins in the text, in order
};

// Line and column, both from 1, of the `offset`-th byte of the text: the last one the reader took.
std::string position_text(std::string_view text, size_t offset);

// Parses exactly one JSON value into `root`; the error is the reader's message. `overflow`, when
// given, tells whether a number beyond a double's range was the cause.
template <class J>
Status build(std::string_view text, J& root, const Reading& reading = {}, bool* overflow = nullptr);

extern template Status build<Json>(std::string_view, Json&, const Reading&, bool*);
extern template Status build<SortedJson>(std::string_view, SortedJson&, const Reading&, bool*);

// `build` with every number kept as `Numbers::KeepText` keeps it, one beyond a double's range
// included, which the library alone refuses to read; `duplicates`, when given, are noted.
template <class J>
Status build_keeping_numbers(std::string_view text, J& root, Document::Duplicates* duplicates = nullptr);

extern template Status build_keeping_numbers<Json>(std::string_view, Json&, Document::Duplicates*);
extern template Status build_keeping_numbers<SortedJson>(std::string_view, SortedJson&, Document::Duplicates*);

// Pretty-prints as the library lays a value out, writing kept texts as they are.
template <class J>
std::string pretty_keeping_texts(const J& value);

extern template std::string pretty_keeping_texts<Json>(const Json&);
extern template std::string pretty_keeping_texts<SortedJson>(const SortedJson&);

}  // namespace reader

}  // namespace engine::json
