// Outside programs' files read to be edited: every number kept as it was written, and written
// back as that text.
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

Result<SortedJson> parse_for_edit(std::string_view text) {
  text = drop_byte_order_mark(text);
  SortedJson value;
  bool overflow = false;
  Status built = reader::build(text, value, {.numbers = reader::Numbers::KeepText}, &overflow);
  if (built) return value;
  // Such numbers are rare, so only a text that holds one is read twice.
  auto stand_ins = overflow ? with_stand_ins(text) : std::nullopt;
  if (!stand_ins) return fail(std::move(built).error());
  const auto& [standing_in, oversized] = *stand_ins;
  value = SortedJson();
  TRY(reader::build(std::string_view(standing_in), value, {.numbers = reader::Numbers::KeepText, .oversized = &oversized}));
  return value;
}

std::optional<std::string_view> number_text(const SortedJson& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != reader::k_number_text) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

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

}  // namespace engine::json
