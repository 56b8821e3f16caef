#pragma once
// The system's records as JSON: each read and written through one list of its fields, so that a
// field is never read under one name and written under another; and the wording of the readers'
// errors.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/common/json.h"
#include "engine/common/result.h"

namespace engine::json {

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

// What reading a record does with a field that is not given. An optional member always reads a
// missing or null value as none, and a map member as empty.
enum class Missing {
  Refused,  // the record does not read
  Default,  // the member keeps the value a new record has
};

// One field of the record `R`: its key and the member it is read into and written from. An
// optional member is written as null when absent.
template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Missing missing = Missing::Refused;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, Missing missing = Missing::Refused) {
  return {key, member, missing};
}

// A record's fields in their declared order, which is the order of an array's values and of the
// keys written; `name` names the record in errors ("struct Workspace").
template <class R, class... T>
struct Fields {
  std::string_view name;
  std::tuple<Field<R, T>...> each;
};

template <class R, class... T>
constexpr Fields<R, T...> fields(std::string_view name, Field<R, T>... each) {
  return {name, {each...}};
}

// A map member (`std::map<std::string, V>`) is an object of named values: strings, or records of a
// type `V` that names its field list by a function `fields_of(const V*)` beside it, found by
// argument-dependent lookup. A string that does not read is named by the map's field; a record
// names its own fields in its error.

template <class R, class... T>
Result<R> read_record(const Json& value, const Fields<R, T...>& list, std::optional<std::string> duplicate = std::nullopt);
template <class R, class... T>
Json write_record(const R& value, const Fields<R, T...>& list);

// How one field is read and written, by the type of its member.
namespace record {

template <class T>
inline constexpr bool k_unreadable = false;

template <class T>
inline constexpr bool k_is_map = false;
template <class V>
inline constexpr bool k_is_map<std::map<std::string, V>> = true;

// One value of a map member.
template <class V>
Result<V> map_value(std::string_view key, const Json& value) {
  if constexpr (std::is_same_v<V, std::string>) {
    auto text = as_string(value);
    if (!text) return fail(in_field(key, text.error()));
    return text;
  } else {
    return read_record(value, fields_of(static_cast<const V*>(nullptr)));
  }
}

template <class V>
Json map_value_written(const V& value) {
  if constexpr (std::is_same_v<V, std::string>) return Json(value);
  else return write_record(value, fields_of(static_cast<const V*>(nullptr)));
}

template <class V>
Status read_map(RecordReader& reader, std::string_view key, std::map<std::string, V>& out) {
  const Json* map = TRY(reader.optional_map(key));
  if (map == nullptr) return {};
  for (const auto& [name, value] : map->items()) out[name] = TRY(map_value<V>(key, value));
  return {};
}

template <class T>
Status read_into(RecordReader& reader, std::string_view key, Missing missing, T& out) {
  auto fallback = [&]() -> std::optional<T> {
    if (missing == Missing::Default) return out;
    return std::nullopt;
  };
  if constexpr (std::is_same_v<T, bool>) out = TRY(reader.boolean(key, fallback()));
  else if constexpr (std::is_same_v<T, std::string>) out = TRY(reader.string(key, fallback()));
  else if constexpr (std::is_same_v<T, std::optional<bool>>) out = TRY(reader.optional_boolean(key));
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) out = TRY(reader.optional_string(key));
  else if constexpr (std::is_same_v<T, std::optional<uint16_t>>) out = TRY(reader.optional_u16(key));
  else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) out = TRY(reader.optional_u64(key));
  else if constexpr (k_is_map<T>) TRY(read_map(reader, key, out));
  else static_assert(k_unreadable<T>, "no reader for a field of this type");
  return {};
}

template <class T>
Json written(const T& value) {
  return Json(value);
}
template <class T>
Json written(const std::optional<T>& value) {
  return nullable(value);
}
template <class V>
Json written(const std::map<std::string, V>& value) {
  Json out = Json::object();
  for (const auto& [name, each] : value) out[name] = map_value_written(each);
  return out;
}

}  // namespace record

// The record `value` holds, as an object (`duplicate` is a key it held twice) or an array.
template <class R, class... T>
Result<R> read_record(const Json& value, const Fields<R, T...>& list, std::optional<std::string> duplicate) {
  auto reader = TRY(RecordReader::open(value, std::string(list.name), sizeof...(T), std::move(duplicate)));
  R out;
  Status read;
  std::apply([&](const auto&... f) { (... && (read = record::read_into(reader, f.key, f.missing, out.*f.member))); },
             list.each);
  TRY(std::move(read));
  return out;
}

// Every field in its declared order, an absent optional one as null.
template <class R, class... T>
Json write_record(const R& value, const Fields<R, T...>& list) {
  Json out = Json::object();
  std::apply([&](const auto&... f) { ((out[std::string(f.key)] = record::written(value.*f.member)), ...); }, list.each);
  return out;
}

}  // namespace engine::json
