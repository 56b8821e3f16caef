// Files read to be edited or kept: every number kept as it was written, and the writer that
// writes such numbers, and values kept whole, back as their text.
#include <optional>
#include <utility>

#include "engine/common/json.h"
#include "engine/common/json_reader.h"
#include "engine/common/json_tokens.h"

namespace engine::json {

namespace {

using reader::Oversized;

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

namespace reader {

template <class J>
Status build_keeping_numbers(std::string_view text, J& root, Document::Duplicates* duplicates) {
  bool overflow = false;
  Status built = build(text, root, {.duplicates = duplicates, .numbers = Numbers::KeepText}, &overflow);
  if (built) return built;
  // Such numbers are rare, so only a text that holds one is read twice.
  auto stand_ins = overflow ? with_stand_ins(text) : std::nullopt;
  if (!stand_ins) return built;
  const auto& [standing_in, oversized] = *stand_ins;
  root = J();
  if (duplicates) *duplicates = {};
  return build(std::string_view(standing_in), root,
               {.duplicates = duplicates, .numbers = Numbers::KeepText, .oversized = &oversized});
}

template Status build_keeping_numbers<Json>(std::string_view, Json&, Document::Duplicates*);
template Status build_keeping_numbers<SortedJson>(std::string_view, SortedJson&, Document::Duplicates*);

}  // namespace reader

Result<SortedJson> parse_for_edit(std::string_view text) {
  SortedJson value;
  TRY(reader::build_keeping_numbers(drop_byte_order_mark(text), value));
  return value;
}

std::optional<std::string_view> number_text(const SortedJson& value) {
  return reader::text_kept(value, reader::k_number_text);
}

std::optional<std::string_view> number_text(const Json& value) { return reader::text_kept(value, reader::k_number_text); }

Json verbatim(std::string_view text) { return reader::kept_text<Json>(text, reader::k_verbatim_text); }

namespace {

// The library's layout for pretty-printing, with kept texts written as they are; every other
// value and every key is written by the library's own serializer, so the two never differ.
template <class J>
class Writer {
 public:
  explicit Writer(std::string& out)
      : m_out(out), m_leaves(nlohmann::detail::output_adapter<char, std::string>(out), ' ', J::error_handler_t::replace) {}

  void write(const J& value, size_t depth) {
    if (value.is_object()) {
      const auto& object = value.template get_ref<const typename J::object_t&>();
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
        m_key.template get_ref<std::string&>() = key;
        m_leaves.dump(m_key, false, false, 0);
        m_out += ": ";
        write(member, depth + 1);
      }
      m_out += '\n';
      m_out.append(2 * depth, ' ');
      m_out += '}';
    } else if (value.is_array()) {
      const auto& array = value.template get_ref<const typename J::array_t&>();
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
    } else if (auto text = reader::text_kept(value)) {
      m_out += *text;
    } else {
      m_leaves.dump(value, false, false, 0);
    }
  }

 private:
  std::string& m_out;
  nlohmann::detail::serializer<J> m_leaves;
  J m_key = std::string();
};

}  // namespace

namespace reader {

template <class J>
std::string pretty_keeping_texts(const J& value) {
  std::string out;
  Writer<J>(out).write(value, 0);
  return out;
}

template std::string pretty_keeping_texts<Json>(const Json&);
template std::string pretty_keeping_texts<SortedJson>(const SortedJson&);

}  // namespace reader

std::string pretty(const SortedJson& value) { return reader::pretty_keeping_texts(value); }

}  // namespace engine::json
