#include "engine/common/json.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include "engine/common/format.h"
#include "engine/common/json_tokens.h"

namespace engine::json {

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
  bool spells(size_t place, std::string_view pointer) const {
    for (; places[place].parent != k_none; place = places[place].parent) {
      const std::string& token = places[place].token;
      if (pointer.size() <= token.size() || !pointer.ends_with(token) ||
          pointer[pointer.size() - token.size() - 1] != '/')
        return false;
      pointer.remove_suffix(token.size() + 1);
    }
    return pointer.empty();
  }
};

namespace {

// Line and column, both from 1, of the `offset`-th byte of the text: the last one the reader took.
std::string position_text(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt("line {}, column {}", line, std::max<size_t>(offset - line_start, 1));
}

// The library's message without its id, its position and whatever it quotes of the text.
std::string reader_message(const std::string& what, const std::string& last_token) {
  std::string message = what;
  if (message.starts_with('[')) {
    size_t end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  if (message.starts_with("parse error")) {
    size_t colon = message.find(": ");
    if (colon != std::string::npos) message.erase(0, colon + 2);
  }
  std::string quoted = "; last read: '" + last_token + "'";
  if (size_t at = message.find(quoted); at != std::string::npos) message.erase(at, quoted.size());
  if (message.starts_with("number overflow parsing '")) message = "number overflow";
  return message;
}

constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

// Marks a binary value as a number's source text; JSON text itself never yields binary values.
constexpr uint64_t k_number_text = 0x6e756d62;  // "numb"

template <class J>
J kept_number(std::string_view text) {
  return J::binary(typename J::binary_t::container_type(text.begin(), text.end()), k_number_text);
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

// Builds the value as the library's parser would, without its costs: no object is searched key
// by key, so many keys stay linear; no path is kept per level, so deep nesting stays linear;
// and nesting deeper than `k_max_depth` is refused. With `duplicates` it notes keys given twice.
template <class J>
class Builder : public nlohmann::json_sax<J> {
  using string_t = typename J::string_t;
  static constexpr bool k_ordered = std::is_same_v<J, Json>;
  // Objects up to this size are searched in place; larger ones get an index.
  static constexpr size_t k_scan_limit = 16;

 public:
  Builder(std::string_view text, J& root, const Reading& reading)
      : m_text(text),
        m_root(root),
        m_duplicates(reading.duplicates),
        m_numbers(reading.numbers),
        m_oversized(reading.oversized) {}

  bool null() override { return put(J(nullptr)); }
  bool boolean(bool v) override { return put(J(v)); }
  bool number_integer(typename J::number_integer_t v) override {
    // The library calls this only for a token with a minus sign, so a zero here was written -0,
    // which its value would write back as 0.
    if (v == 0 && m_numbers == Numbers::KeepText) return put(kept_number<J>("-0"));
    return put(J(v));
  }
  bool number_unsigned(typename J::number_unsigned_t v) override { return put(J(v)); }
  bool number_float(typename J::number_float_t v, const string_t& text) override {
    // A double loses digits, trailing zeros and the spelling of an exponent.
    if (m_numbers == Numbers::KeepText) {
      const size_t ordinal = m_floats++;
      if (m_oversized && m_next_oversized < m_oversized->size() && (*m_oversized)[m_next_oversized].ordinal == ordinal)
        return put(kept_number<J>((*m_oversized)[m_next_oversized++].text));
      return put(kept_number<J>(text));
    }
    return put(J(v));
  }
  bool string(string_t& v) override { return put(J(std::move(v))); }
  bool binary(typename J::binary_t& v) override { return put(J::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(J::object()); }
  bool key(string_t& k) override {
    m_stack.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(J::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    m_error = fmt("parse error at {}: {}", position_text(m_text, position), reader_message(ex.what(), last_token));
    m_overflow = ex.id == k_number_overflow;
    return false;
  }

  const std::string& error() const { return m_error; }
  // Whether the text was refused for a number beyond a double's range.
  bool overflow() const { return m_overflow; }

 private:
  struct Frame {
    J* value;
    string_t key;  // of the value that comes next, in an object
    size_t place = Document::Duplicates::k_none;
    std::unordered_map<string_t, size_t> index;  // key to position, in a large ordered object
    bool duplicate_noted = false;
  };

  // Places a value where the current container wants it and returns where it now lives.
  J* place(J&& v) {
    if (m_stack.empty()) {
      m_root = std::move(v);
      return &m_root;
    }
    Frame& top = m_stack.back();
    if (top.value->is_array()) {
      auto& array = *top.value->template get_ptr<typename J::array_t*>();
      array.push_back(std::move(v));
      return &array.back();
    }
    auto& object = *top.value->template get_ptr<typename J::object_t*>();
    if constexpr (k_ordered) {
      auto& entries = static_cast<typename J::object_t::Container&>(object);
      if (auto at = find(top, entries)) {
        note_duplicate();
        J& slot = entries[*at].second;
        slot = std::move(v);
        return &slot;
      }
      if (!top.index.empty() || entries.size() == k_scan_limit) {
        if (top.index.empty())
          for (size_t i = 0; i < entries.size(); ++i) top.index.emplace(entries[i].first, i);
        top.index.emplace(top.key, entries.size());
      }
      entries.emplace_back(top.key, std::move(v));
      return &entries.back().second;
    } else {
      auto [it, inserted] = object.try_emplace(top.key, std::move(v));
      if (!inserted) {
        note_duplicate();
        it->second = std::move(v);
      }
      return &it->second;
    }
  }

  template <class Entries>
  std::optional<size_t> find(const Frame& top, const Entries& entries) const {
    if (!top.index.empty()) {
      auto it = top.index.find(top.key);
      return it == top.index.end() ? std::nullopt : std::optional<size_t>(it->second);
    }
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].first == top.key) return i;
    return std::nullopt;
  }

  void note_duplicate() {
    Frame& top = m_stack.back();
    if (!m_duplicates || top.duplicate_noted) return;
    top.duplicate_noted = true;
    // Places for the open containers, from the root down, each made once.
    for (size_t i = 0; i < m_stack.size(); ++i) {
      Frame& frame = m_stack[i];
      if (frame.place != Document::Duplicates::k_none) continue;
      Document::Duplicates::Place where{Document::Duplicates::k_none, {}};
      if (i > 0) {
        const Frame& parent = m_stack[i - 1];
        where.parent = parent.place;
        where.token = parent.value->is_array() ? std::to_string(parent.value->size() - 1) : pointer_token(parent.key);
      }
      frame.place = m_duplicates->places.size();
      m_duplicates->places.push_back(std::move(where));
    }
    m_duplicates->found.emplace_back(top.place, top.key);
  }

  bool put(J&& v) {
    place(std::move(v));
    return true;
  }
  bool open(J&& container) {
    if (m_stack.size() == k_max_depth) {
      m_error = fmt("nested deeper than {} levels", k_max_depth);
      return false;
    }
    J* where = place(std::move(container));
    m_stack.push_back(Frame{where, {}});
    return true;
  }
  bool close() {
    m_stack.pop_back();
    return true;
  }

  // The library's id of its "number overflow" error.
  static constexpr int k_number_overflow = 406;

  std::string_view m_text;
  J& m_root;
  Document::Duplicates* m_duplicates;
  Numbers m_numbers;
  const std::vector<Oversized>* m_oversized;
  size_t m_floats = 0;  // the doubles read so far
  size_t m_next_oversized = 0;
  std::vector<Frame> m_stack;
  std::string m_error;
  bool m_overflow = false;
};

// Parses exactly one JSON value into `root`; the error is the reader's message. `overflow`, when
// given, tells whether a number beyond a double's range was the cause.
template <class J>
Status build(std::string_view text, J& root, const Reading& reading = {}, bool* overflow = nullptr) {
  // The library takes a NUL byte for the end of the text, and would read what precedes it as if
  // it were the whole.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos)
    return fail(fmt("parse error at {}: NUL byte in the text", position_text(text, nul + 1)));
  Builder<J> builder(text, root, reading);
  bool ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (overflow) *overflow = !ok && builder.overflow();
  if (!ok) return fail(builder.error().empty() ? "invalid JSON" : builder.error());
  return {};
}

// Whether `token` is a number by JSON's grammar, whatever its value.
bool is_number_text(std::string_view token) {
  using json_tokens::is_digit;
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < token.size() && is_digit(token[i])) ++i;
    return i > start;
  };
  auto next_is = [&](char c) { return i < token.size() && token[i] == c; };
  if (next_is('-')) ++i;
  if (next_is('0')) ++i;
  else if (!digits()) return false;
  if (next_is('.')) {
    ++i;
    if (!digits()) return false;
  }
  if (next_is('e') || next_is('E')) {
    ++i;
    if (next_is('+') || next_is('-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// The text with every number beyond a double's range replaced by a stand-in of the same length
// that the library reads ("0.000…", after the number's sign), and those numbers; none when a
// string in the text is cut short, which the reader then reports itself.
std::optional<std::pair<std::string, std::vector<Oversized>>> with_stand_ins(std::string_view text) {
  std::string out(text);
  std::vector<Oversized> oversized;
  size_t floats = 0;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  auto in_number = [](char c) {
    return json_tokens::is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  for (const char* p = begin; p != end;) {
    if (*p == '"') {
      if (!json_tokens::pass_string(++p, end)) return std::nullopt;
      continue;
    }
    if (*p != '-' && !json_tokens::is_digit(*p)) {
      ++p;
      continue;
    }
    const char* stop = p;
    while (stop != end && in_number(*stop)) ++stop;
    const std::string_view token(p, static_cast<size_t>(stop - p));
    json_tokens::Number number;
    const char* at = p;
    if (json_tokens::number_by_grammar(at, stop, number) && at == stop) {
      if (number.kind == json_tokens::Number::Kind::Float) ++floats;
    } else if (is_number_text(token)) {
      oversized.push_back({floats++, std::string(token)});
      const size_t sign = token.front() == '-';
      const size_t offset = static_cast<size_t>(p - begin);
      out.replace(offset + sign, token.size() - sign, "0." + std::string(token.size() - sign - 2, '0'));
    }
    p = stop;
  }
  return std::pair(std::move(out), std::move(oversized));
}

}  // namespace

std::optional<Json> parse(std::string_view text) {
  Json value;
  if (!build(text, value)) return std::nullopt;
  return value;
}

std::optional<SortedJson> parse_sorted(std::string_view text) {
  SortedJson value;
  if (!build(text, value)) return std::nullopt;
  return value;
}

Result<SortedJson> parse_sorted_explained(std::string_view text) {
  SortedJson value;
  TRY(build(text, value));
  return value;
}

std::string_view drop_byte_order_mark(std::string_view text) {
  if (text.starts_with(k_byte_order_mark)) text.remove_prefix(k_byte_order_mark.size());
  return text;
}

Result<SortedJson> parse_for_edit(std::string_view text) {
  text = drop_byte_order_mark(text);
  SortedJson value;
  bool overflow = false;
  Status built = build(text, value, {.numbers = Numbers::KeepText}, &overflow);
  if (built) return value;
  // Such numbers are rare, so only a text that holds one is read twice.
  auto stand_ins = overflow ? with_stand_ins(text) : std::nullopt;
  if (!stand_ins) return fail(std::move(built).error());
  const auto& [standing_in, oversized] = *stand_ins;
  value = SortedJson();
  TRY(build(std::string_view(standing_in), value, {.numbers = Numbers::KeepText, .oversized = &oversized}));
  return value;
}

std::optional<std::string_view> number_text(const SortedJson& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != k_number_text) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

namespace {

// The library's layout for pretty-printing, with kept numbers written as their text; every other
// value and every key is written by the library's own serializer, so the two never differ.
class SortedWriter {
 public:
  explicit SortedWriter(std::string& out)
      : m_out(out),
        m_leaves(nlohmann::detail::output_adapter<char, std::string>(out), ' ', SortedJson::error_handler_t::replace) {}

  void write(const SortedJson& value, size_t depth) {
    if (value.is_object()) {
      const auto& object = value.get_ref<const SortedJson::object_t&>();
      if (object.empty()) {
        m_out += "{}";
        return;
      }
      m_out += "{\n";
      bool first = true;
      for (const auto& [key, member] : object) {
        if (!first) m_out += ",\n";
        first = false;
        m_out.append(2 * (depth + 1), ' ');
        m_key.get_ref<std::string&>() = key;
        m_leaves.dump(m_key, false, false, 0);
        m_out += ": ";
        write(member, depth + 1);
      }
      m_out += '\n';
      m_out.append(2 * depth, ' ');
      m_out += '}';
    } else if (value.is_array()) {
      const auto& array = value.get_ref<const SortedJson::array_t&>();
      if (array.empty()) {
        m_out += "[]";
        return;
      }
      m_out += "[\n";
      for (size_t i = 0; i < array.size(); ++i) {
        if (i > 0) m_out += ",\n";
        m_out.append(2 * (depth + 1), ' ');
        write(array[i], depth + 1);
      }
      m_out += '\n';
      m_out.append(2 * depth, ' ');
      m_out += ']';
    } else if (auto text = number_text(value)) {
      m_out += *text;
    } else {
      m_leaves.dump(value, false, false, 0);
    }
  }

 private:
  std::string& m_out;
  nlohmann::detail::serializer<SortedJson> m_leaves;
  SortedJson m_key = std::string();
};

}  // namespace

std::string pretty(const SortedJson& value) {
  std::string out;
  SortedWriter(out).write(value, 0);
  return out;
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

Result<Document> parse_document(std::string_view text) {
  // Allowed by the standard but not by the system's own files: a text editor's mark there would
  // otherwise be read past silently.
  if (text.starts_with(k_byte_order_mark)) return fail("parse error at line 1, column 1: byte-order mark before the value");
  Document doc;
  auto duplicates = std::make_shared<Document::Duplicates>();
  TRY(build(text, doc.value, {.duplicates = duplicates.get()}));
  if (!duplicates->found.empty()) doc.m_duplicates = std::move(duplicates);
  return doc;
}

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
