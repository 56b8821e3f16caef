// The reading of the system's own files and requests: one document that remembers which objects
// held a key twice.
#include <memory>

#include "engine/common/json.h"
#include "engine/common/json_reader.h"

namespace engine::json {

bool Document::Duplicates::spells(size_t place, std::string_view pointer) const {
  for (; places[place].parent != k_none; place = places[place].parent) {
    const std::string& token = places[place].token;
    if (pointer.size() <= token.size() || !pointer.ends_with(token) ||
        pointer[pointer.size() - token.size() - 1] != '/')
      return false;
    pointer.remove_suffix(token.size() + 1);
  }
  return pointer.empty();
}

std::optional<std::string> Document::duplicate_in(std::string_view pointer) const {
  if (!m_duplicates) return std::nullopt;
  std::string full = m_base + std::string(pointer);
  for (const auto& [place, key] : m_duplicates->found)
    if (m_duplicates->spells(place, full)) return key;
  return std::nullopt;
}

Document Document::member(std::string_view key) const {
  Document out;
  if (value.is_object()) {
    auto it = value.find(key);
    if (it != value.end()) out.value = *it;
  }
  out.m_duplicates = m_duplicates;
  out.m_base = m_base + "/" + pointer_token(key);
  return out;
}

Result<Document> parse_document(std::string_view text, Origin origin) {
  Document doc;
  auto duplicates = std::make_shared<Document::Duplicates>();
  if (origin == Origin::User) {
    TRY(reader::build_keeping_numbers(drop_byte_order_mark(text), doc.value, duplicates.get()));
  } else {
    // Allowed by the standard but not in what the system itself sends: a mark there would
    // otherwise be read past silently.
    if (text.starts_with(reader::k_byte_order_mark))
      return fail("parse error at line 1, column 1: byte-order mark before the value");
    TRY(reader::build(text, doc.value, {.duplicates = duplicates.get()}));
  }
  if (!duplicates->found.empty()) doc.m_duplicates = std::move(duplicates);
  return doc;
}

}  // namespace engine::json
