// The system's records read from JSON, and written, through one field list each; the wording
// of their errors.
#include "engine/common/json_record.h"

#include <limits>

#include "engine/common/format.h"

namespace engine::json {

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer: return value.get<int64_t>() < 0 ? "negative integer" : "integer";
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // A number a user's file held that no 64-bit integer holds, kept as its text.
    case Json::value_t::binary: return number_text(value) ? "floating point" : "unexpected value";
    default: return "unexpected value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt("invalid value: {}, expected {}", describe(found), expected);
}

std::string in_field(std::string_view key, std::string_view error) { return fmt("field `{}`: {}", key, error); }

Result<std::string> as_string(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> as_bool(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    if (v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return fail(invalid_value(v, "u64"));
  }
  return fail(invalid_type(v, "u64"));
}

Result<uint16_t> as_u16(const Json& v) {
  if (!v.is_number_integer()) return fail(invalid_type(v, "u16"));
  bool in_range = v.is_number_unsigned() ? v.get<uint64_t>() <= std::numeric_limits<uint16_t>::max()
                                         : v.get<int64_t>() >= 0 && v.get<int64_t>() <= 65535;
  if (!in_range) return fail(invalid_value(v, "u16"));
  return static_cast<uint16_t>(v.get<int64_t>());
}

Result<RecordReader> RecordReader::open(const Json& value, std::string record, size_t field_count,
                                        std::optional<std::string> duplicate) {
  if (!value.is_object() && !value.is_array()) return fail(invalid_type(value, record));
  if (value.is_object() && duplicate) return fail(fmt("duplicate field `{}`", *duplicate));
  if (value.is_array() && value.size() > field_count)
    return fail(fmt("invalid length {}, expected fewer elements in array", value.size()));
  return RecordReader(value, std::move(record), field_count);
}

const Json* RecordReader::next(std::string_view key) {
  size_t index = m_index++;
  if (m_value->is_array()) return index < m_value->size() ? &(*m_value)[index] : nullptr;
  auto it = m_value->find(key);
  return it == m_value->end() ? nullptr : &*it;
}

std::string RecordReader::missing(std::string_view key) const {
  if (m_value->is_array())
    return fmt("invalid length {}, expected {} with {} elements", m_value->size(), m_record, m_field_count);
  return fmt("missing field `{}`", key);
}

namespace {

template <class T>
Result<T> named(std::string_view key, Result<T> read) {
  if (!read) return fail(in_field(key, read.error()));
  return read;
}

}  // namespace

Result<bool> RecordReader::boolean(std::string_view key, std::optional<bool> fallback) {
  const Json* v = next(key);
  if (!v) {
    if (fallback) return *fallback;
    return fail(missing(key));
  }
  return named(key, as_bool(*v));
}

Result<std::optional<bool>> RecordReader::optional_boolean(std::string_view key) {
  const Json* v = next(key);
  if (!v || v->is_null()) return std::optional<bool>();
  return std::optional<bool>(TRY(named(key, as_bool(*v))));
}

Result<std::string> RecordReader::string(std::string_view key, std::optional<std::string> fallback) {
  const Json* v = next(key);
  if (!v) {
    if (fallback) return *fallback;
    return fail(missing(key));
  }
  return named(key, as_string(*v));
}

Result<std::optional<std::string>> RecordReader::optional_string(std::string_view key) {
  const Json* v = next(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(named(key, as_string(*v))));
}

Result<std::optional<uint16_t>> RecordReader::optional_u16(std::string_view key) {
  const Json* v = next(key);
  if (!v || v->is_null()) return std::optional<uint16_t>();
  return std::optional<uint16_t>(TRY(named(key, as_u16(*v))));
}

Result<std::optional<uint64_t>> RecordReader::optional_u64(std::string_view key) {
  const Json* v = next(key);
  if (!v || v->is_null()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(TRY(named(key, as_u64(*v))));
}

Result<const Json*> RecordReader::optional_map(std::string_view key) {
  const Json* v = next(key);
  if (!v || v->is_null()) return static_cast<const Json*>(nullptr);
  if (!v->is_object()) return fail(in_field(key, invalid_type(*v, "a map")));
  return v;
}

}  // namespace engine::json
