// Checking single JSON tokens where they stand.
#include "engine/common/json_tokens.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace engine::json_tokens {

namespace {

double parse_double(const char* begin, const char* end) {
  double value = 0;
  auto [stop, ec] = std::from_chars(begin, end, value);
  if (ec == std::errc() && stop == end) return value;
  // Out of range: the JSON reader takes strtod's answer, infinity or a value rounded to zero.
  std::string token(begin, end);
  return std::strtod(token.c_str(), nullptr);
}

}  // namespace

double float_value(const Number& n) { return parse_double(n.begin, n.end); }

json::Json as_json(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return json::Json(magnitude(n));
    case Number::Kind::Signed: return json::Json(signed_value(n));
    case Number::Kind::Float: break;
  }
  return json::Json(parse_double(n.begin, n.end));
}


namespace {

// Bytes that stand for themselves inside a string: printable ASCII but the quote and backslash.
constexpr auto k_plain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// The first byte from `p` on that is not plain, or `end`.
const char* next_special(const char* p, const char* end) {
  for (; end - p >= 8; p += 8) {
    if (const uint64_t special = special_bytes(load8(p))) return p + __builtin_ctzll(special) / 8;
  }
  while (p != end && k_plain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Length of the well-formed UTF-8 sequence of a multi-byte character at `p`, or 0.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  auto in = [&](size_t i, unsigned lo, unsigned hi) {
    return static_cast<size_t>(end - p) > i && p[i] >= lo && p[i] <= hi;
  };
  const unsigned c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// Four hexadecimal digits, or -1.
int hex4(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// `p` is at a backslash inside a string.
bool escape(const char*& p, const char* end) {
  if (end - p < 2) return false;
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': p += 2; return true;
    case 'u': break;
    default: return false;
  }
  if (end - p < 6) return false;
  const int cp = hex4(p + 2);
  if (cp < 0) return false;
  p += 6;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate must follow a high one
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
    const int low = hex4(p + 2);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    p += 6;
  }
  return true;
}

}  // namespace

std::string unescape(const char* p, const char* end) {
  std::string out;
  while (p < end) {
    if (*p != '\\') {
      out.push_back(*p++);
      continue;
    }
    const char e = p[1];
    p += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto cp = static_cast<uint32_t>(hex4(p));
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(hex4(p + 2)) - 0xDC00);
          p += 6;
        }
        append_utf8(out, cp);
        break;
      }
      default: out.push_back(e);  // '"', '\\' and '/' stand for themselves
    }
  }
  return out;
}

bool string(const char*& at, const char* end, bool& escaped) {
  const char* p = at;
  escaped = false;
  for (;;) {
    p = next_special(p, end);
    if (p == end) return false;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c == '\\') {
      escaped = true;
      if (!escape(p, end)) return false;
    } else if (c < 0x20) {
      return false;
    } else {
      const size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
      if (n == 0) return false;
      p += n;
    }
  }
  at = p + 1;
  return true;
}

bool number_by_grammar(const char*& at, const char* end, Number& out) {
  const char* p = at;
  out.begin = p;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end) return false;
  uint64_t magnitude = 0;
  bool overflow = false;
  size_t int_digits = 1;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    const char* start = p;
    for (; p != end && is_digit(*p); ++p) {
      if (!overflow) {
        overflow = __builtin_mul_overflow(magnitude, 10u, &magnitude) ||
                   __builtin_add_overflow(magnitude, static_cast<unsigned>(*p - '0'), &magnitude);
      }
    }
    int_digits = static_cast<size_t>(p - start);
  } else {
    return false;
  }
  bool is_float = false, has_exponent = false;
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return false;
    while (p != end && is_digit(*p)) ++p;
    is_float = true;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return false;
    while (p != end && is_digit(*p)) ++p;
    is_float = has_exponent = true;
  }
  out.end = p;
  if (!is_float && !overflow && (!negative || magnitude <= uint64_t{1} << 63)) {
    out.kind = negative ? Number::Kind::Signed : Number::Kind::Unsigned;
  } else {
    out.kind = Number::Kind::Float;
    // Without an exponent, 308 integer digits stay below the greatest double.
    if ((has_exponent || int_digits > 308) && !std::isfinite(parse_double(out.begin, out.end))) return false;
  }
  at = p;
  return true;
}

namespace {

const char* pass_space(const char* p, const char* end) {
  while (p != end && is_space(*p)) ++p;
  return p;
}

// Past the value that begins at `p`, in a text the JSON reader has read whole; null where the text
// proves otherwise.
const char* pass_value(const char* p, const char* end) {
  if (*p == '"') return pass_string(++p, end) ? p : nullptr;
  if (*p != '{' && *p != '[') {
    const char* const start = p;
    while (p != end && !is_space(*p) && *p != ',' && *p != ']' && *p != '}') ++p;
    return p == start ? nullptr : p;
  }
  size_t depth = 0;
  while (p != end) {
    const char c = *p++;
    if (c == '"' && !pass_string(p, end)) return nullptr;
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return p;
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<Element>> elements(std::string_view text, size_t at) {
  if (at >= text.size() || (text[at] != '[' && text[at] != '{')) return std::nullopt;
  const bool object = text[at] == '{';
  const char close = object ? '}' : ']';
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  std::vector<Element> out;
  const char* p = pass_space(begin + at + 1, end);
  if (p != end && *p == close) return out;
  while (p != end) {
    Element element;
    element.start = static_cast<size_t>(p - begin);
    if (object) {
      if (*p != '"') return std::nullopt;
      const char* key = ++p;
      if (!pass_string(p, end)) return std::nullopt;
      element.key = unescape(key, p - 1);
      p = pass_space(p, end);
      if (p == end || *p != ':') return std::nullopt;
      p = pass_space(p + 1, end);
      if (p == end) return std::nullopt;
    }
    element.begin = static_cast<size_t>(p - begin);
    p = pass_value(p, end);
    if (p == nullptr) return std::nullopt;
    element.end = static_cast<size_t>(p - begin);
    out.push_back(std::move(element));
    p = pass_space(p, end);
    if (p != end && *p == close) return out;
    if (p == end || *p != ',') return std::nullopt;
    p = pass_space(p + 1, end);
  }
  return std::nullopt;
}

}  // namespace engine::json_tokens
