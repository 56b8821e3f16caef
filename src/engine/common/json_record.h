#pragma once
// The system's records read from JSON, and the wording of the readers' errors.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

}  // namespace engine::json
