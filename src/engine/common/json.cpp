// The engine's JSON reader and the lenient entry point; the edit-preserving reading and the
// writer of kept texts live in json_numbers.cpp, the strict document in json_document.cpp, the
// record reading in json_record.cpp.
#include "engine/common/json.h"

#include <algorithm>
#include <type_traits>
#include <unordered_map>

#include "engine/common/format.h"
#include "engine/common/json_reader.h"

namespace engine::json {

namespace reader {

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

namespace {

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

}  // namespace

template <class J>
Status build(std::string_view text, J& root, const Reading& reading, bool* overflow) {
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

template Status build<Json>(std::string_view, Json&, const Reading&, bool*);
template Status build<SortedJson>(std::string_view, SortedJson&, const Reading&, bool*);

}  // namespace reader

template <class J>
Result<J> parse(std::string_view text) {
  J value;
  TRY(reader::build(text, value));
  return value;
}

template Result<Json> parse<Json>(std::string_view);
template Result<SortedJson> parse<SortedJson>(std::string_view);

std::string_view drop_byte_order_mark(std::string_view text) {
  if (text.starts_with(reader::k_byte_order_mark)) text.remove_prefix(reader::k_byte_order_mark.size());
  return text;
}

std::string pretty(const Json& value) { return reader::pretty_keeping_texts(value); }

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

}  // namespace engine::json
