#include "engine/common/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "engine/common/format.h"

namespace engine::json {

std::optional<Json> parse(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<SortedJson> parse_sorted(std::string_view text) {
  SortedJson value = SortedJson::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Result<SortedJson> parse_sorted_explained(std::string_view text) {
  try {
    return SortedJson::parse(text.begin(), text.end());
  } catch (const SortedJson::parse_error& error) {
    // The library prefixes its own error id, which means nothing to a user.
    std::string_view message = error.what();
    if (message.starts_with('[')) {
      size_t end = message.find("] ");
      if (end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return fail(std::string(message));
  }
}

std::string pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::optional<std::string> Document::duplicate_in(std::string_view pointer) const {
  for (const auto& [where, key] : duplicates)
    if (where == pointer) return key;
  return std::nullopt;
}

Document Document::member(std::string_view key) const {
  Document out;
  if (value.is_object()) {
    auto it = value.find(key);
    if (it != value.end()) out.value = *it;
  }
  std::string prefix = "/" + pointer_token(key);
  for (const auto& [where, dup] : duplicates) {
    if (where == prefix) out.duplicates.emplace_back("", dup);
    else if (where.starts_with(prefix + "/")) out.duplicates.emplace_back(where.substr(prefix.size()), dup);
  }
  return out;
}

namespace {

// Builds the value like the library's own parser and notes keys that an object holds twice.
class DocumentBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit DocumentBuilder(Document& doc) : m_doc(doc) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    Frame& top = m_stack.back();
    if (top.value->contains(k) && !top.duplicate_noted) {
      m_doc.duplicates.emplace_back(top.pointer, k);
      top.duplicate_noted = true;
    }
    top.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    m_error = ex.what();
    (void)position;
    return false;
  }

  const std::string& error() const { return m_error; }

 private:
  struct Frame {
    Json* value;
    std::string pointer;
    std::string key;
    bool duplicate_noted = false;
  };

  // Places a value at the current position and returns where it now lives.
  Json* place(Json&& v, std::string* pointer) {
    if (m_stack.empty()) {
      m_doc.value = std::move(v);
      *pointer = "";
      return &m_doc.value;
    }
    Frame& top = m_stack.back();
    if (top.value->is_array()) {
      *pointer = top.pointer + "/" + std::to_string(top.value->size());
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    *pointer = top.pointer + "/" + pointer_token(top.key);
    Json& slot = (*top.value)[top.key];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json&& v) {
    std::string ignored;
    place(std::move(v), &ignored);
    return true;
  }
  bool open(Json&& container) {
    std::string pointer;
    Json* where = place(std::move(container), &pointer);
    m_stack.push_back(Frame{where, std::move(pointer), {}});
    return true;
  }
  bool close() {
    m_stack.pop_back();
    return true;
  }

  Document& m_doc;
  std::vector<Frame> m_stack;
  std::string m_error;
};

// The shortest digits that read back as the same double, written out in full without an exponent
// and with at least one decimal, as the readers' messages show floating-point values.
std::string float_text(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "0.0";
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (sci.starts_with('-')) {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  // Digits before the decimal point; zero or less puts zeros after it first.
  long point = static_cast<long>(exponent) + 1;
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

Result<Document> parse_document(std::string_view text) {
  Document doc;
  DocumentBuilder builder(doc);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) return fail(builder.error().empty() ? "invalid JSON" : builder.error());
  return doc;
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float: return fmt("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string: return fmt("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt("invalid value: {}, expected {}", describe(found), expected);
}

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

Result<bool> RecordReader::boolean(std::string_view key, std::optional<bool> fallback) {
  const Json* v = next(key);
  if (!v) {
    if (fallback) return *fallback;
    return fail(missing(key));
  }
  return as_bool(*v);
}

Result<std::optional<bool>> RecordReader::optional_boolean(std::string_view key) {
  const Json* v = next(key);
  if (!v || v->is_null()) return std::optional<bool>();
  return std::optional<bool>(TRY(as_bool(*v)));
}

Result<std::string> RecordReader::string(std::string_view key, std::optional<std::string> fallback) {
  const Json* v = next(key);
  if (!v) {
    if (fallback) return *fallback;
    return fail(missing(key));
  }
  return as_string(*v);
}

Result<std::optional<std::string>> RecordReader::optional_string(std::string_view key) {
  const Json* v = next(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(as_string(*v)));
}

Result<std::optional<uint16_t>> RecordReader::optional_u16(std::string_view key) {
  const Json* v = next(key);
  if (!v || v->is_null()) return std::optional<uint16_t>();
  return std::optional<uint16_t>(TRY(as_u16(*v)));
}

Result<std::optional<uint64_t>> RecordReader::optional_u64(std::string_view key) {
  const Json* v = next(key);
  if (!v || v->is_null()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(TRY(as_u64(*v)));
}

}  // namespace engine::json
