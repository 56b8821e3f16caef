#pragma once
// Single JSON tokens checked where they stand, as strictly as the engine's JSON reader checks
// them, for scanners that walk large documents without building them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/json.h"

namespace engine::json_tokens {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The white space JSON allows between tokens.
constexpr bool is_space(char c) {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

// A number as the JSON reader keeps it: a non-negative integer that fits 64 bits unsigned, a
// negative one that fits 64 bits signed, anything else as a double. Only its kind is worked out
// where it stands; its value comes from its text when it is asked for.
struct Number {
  enum class Kind : uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  const char* begin = nullptr;
  const char* end = nullptr;
};

inline double as_double(const Number& n);
json::Json as_json(const Number& n);

// Each of these takes `p` at the token's first byte and, when the token is valid, leaves it
// behind the token; `end` is the end of the text.
//
// A number by JSON's grammar whose double does not overflow, which the JSON reader rejects.
inline bool number(const char*& p, const char* end, Number& out);
// `number` by the grammar alone, for every token.
bool number_by_grammar(const char*& p, const char* end, Number& out);
// A string from behind its opening quote to behind its closing one; `escaped` tells whether its
// content holds escapes.
bool string(const char*& p, const char* end, bool& escaped);

// The text of the content of a checked string, its escapes resolved.
std::string unescape(const char* begin, const char* end);

// One element of a container, where it stands in the text: offsets from the text's start.
struct Element {
  std::string key;   // an object member's key, its escapes resolved; empty in an array
  size_t start = 0;  // where the element begins: its key's opening quote in an object
  size_t begin = 0;  // where its value begins
  size_t end = 0;    // and just behind where it ends
};
// The elements of the array or object whose opening bracket is at `at`, in a text the JSON reader
// has read whole, in the order written: a key given twice comes twice, where the reader's value
// keeps only the last. None unless the elements, each passed over as a value, lead from the
// opening bracket to its closing one, so that an element can never be missed.
std::optional<std::vector<Element>> elements(std::string_view text, size_t at);

inline uint64_t load8(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// Which of eight bytes need a look of their own inside a string: control characters, quotes,
// backslashes and bytes of multi-byte characters. A byte's high bit is set for it; bytes after
// the first such one may be marked wrongly, so only the lowest mark counts.
constexpr uint64_t special_bytes(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  auto has_zero = [](uint64_t v) { return (v - ones) & ~v & highs; };
  return ((w - ones * 0x20) & ~w & highs) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | (w & highs);
}

// Where the string from behind its opening quote at `p` ends, just behind its closing quote,
// when that quote is within the string's first eight bytes and nothing before it needs a look of
// its own; else null.
[[gnu::always_inline]] inline const char* short_plain_string_end(const char* p, const char* end) {
  if (end - p < 8) return nullptr;
  const uint64_t w = load8(p);
  const uint64_t special = special_bytes(w);
  const uint64_t first = special & (0 - special);
  // Quote marks are exact up to the first special byte, which is all that is asked of them.
  const uint64_t q = w ^ 0x2222222222222222;
  const uint64_t quotes = (q - 0x0101010101010101) & ~q & 0x8080808080808080;
  if (!(first & quotes)) return nullptr;
  return p + __builtin_ctzll(first) / 8 + 1;
}

// A string from behind its opening quote, as `string` takes it; the plain bytes before its first
// special one are passed over here, and a string that ends there costs no call.
[[gnu::always_inline]] inline bool pass_string(const char*& p, const char* end) {
  const char* q = p;
  for (; end - q >= 8; q += 8) {
    const uint64_t w = load8(q);
    if (const uint64_t special = special_bytes(w)) {
      const uint64_t first = special & (0 - special);
      const uint64_t quoted = w ^ 0x2222222222222222;
      if (first & (quoted - 0x0101010101010101) & ~quoted) {
        p = q + __builtin_ctzll(first) / 8 + 1;
        return true;
      }
      break;
    }
  }
  bool escaped;
  if (!string(q, end, escaped)) return false;
  p = q;
  return true;
}

// How many digits begin at `p`, eight bytes at a time where there are eight.
[[gnu::always_inline]] inline size_t digit_run(const char* p, const char* end) {
  const char* start = p;
  while (end - p >= 8) {
    const uint64_t w = load8(p);
    // Each byte's high nibble must be 3 and its low nibble at most 9; a carry out of a byte that
    // is no digit only disturbs bytes after it.
    const uint64_t off = ((w & 0xF0F0F0F0F0F0F0F0) | (((w + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) ^
                         0x3333333333333333;
    if (off != 0) return static_cast<size_t>(p - start) + static_cast<size_t>(__builtin_ctzll(off)) / 8;
    p += 8;
  }
  while (p != end && is_digit(*p)) ++p;
  return static_cast<size_t>(p - start);
}

// The value of eight ASCII digits read as one little-endian word.
inline uint64_t eight_digits(uint64_t w) {
  w -= 0x3030303030303030;
  w = w * 10 + (w >> 8);
  return (((w & 0x000000FF000000FF) * 0x000F424000000064) + (((w >> 16) & 0x000000FF000000FF) * 0x0000271000000001)) >> 32;
}

// The value of the `n` digits at `p`, a value that fits 64 bits; `end` is the end of the text.
inline uint64_t digits_value(const char* p, size_t n, const char* end) {
  if (n <= 16 && end - p >= 8) {
    // The digits before the last eight (or all, when fewer) become the last ones of a word whose
    // first bytes are zeros.
    const size_t head = n > 8 ? n - 8 : n;
    uint64_t high = load8(p);
    if (head < 8) high = (high << (8 * (8 - head))) | (0x3030303030303030 >> (8 * head));
    uint64_t value = eight_digits(high);
    if (n > 8) value = value * 100000000 + eight_digits(load8(p + head));
    return value;
  }
  uint64_t value = 0;
  for (; n > 0; --n, ++p) value = value * 10 + static_cast<unsigned>(*p - '0');
  return value;
}

// Non-negative numbers without an exponent, the shapes Claude Desktop writes, are taken here with
// their digits passed eight at a time; every other token goes by the grammar. Both give the same
// for the numbers taken here.
[[gnu::always_inline]] inline bool number(const char*& p, const char* end, Number& out) {
  const size_t digits = digit_run(p, end);
  if (digits == 0 || (digits > 1 && *p == '0')) return number_by_grammar(p, end, out);
  const char* stop = p + digits;
  Number::Kind kind = Number::Kind::Unsigned;
  if (stop != end && *stop == '.') {
    const size_t fraction = digit_run(stop + 1, end);
    if (fraction == 0) return number_by_grammar(p, end, out);
    stop += 1 + fraction;
    kind = Number::Kind::Float;
  }
  // Past 18 digits an integer may not fit, and past 308 a double may overflow.
  if ((stop != end && (*stop | 0x20) == 'e') || digits > (kind == Number::Kind::Float ? 308 : 18))
    return number_by_grammar(p, end, out);
  out = Number{.kind = kind, .begin = p, .end = stop};
  p = stop;
  return true;
}

// An integer's absolute value.
inline uint64_t magnitude(const Number& n) {
  const char* digits = n.begin + (*n.begin == '-');
  return digits_value(digits, static_cast<size_t>(n.end - digits), n.end);
}
inline int64_t signed_value(const Number& n) { return static_cast<int64_t>(uint64_t{0} - magnitude(n)); }
double float_value(const Number& n);

double as_double(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return static_cast<double>(magnitude(n));
    case Number::Kind::Signed: return static_cast<double>(signed_value(n));
    case Number::Kind::Float: break;
  }
  return float_value(n);
}

}  // namespace engine::json_tokens
