#include "engine/common/text.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace engine::text {

namespace {

// How many bytes of the sequence at s[i] are well formed, and how many it needs in all; a lead
// byte that can begin no sequence gives {0, 1}.
struct SequenceScan {
  size_t good;
  size_t needed;
};

SequenceScan scan_sequence(std::string_view s, size_t i) {
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, 1};
  size_t continuation;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    continuation = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    continuation = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    continuation = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1};
  }
  size_t k = 1;
  for (; k <= continuation && i + k < s.size(); ++k) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
  }
  return {k, continuation + 1};
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t valid_sequence_length(std::string_view s, size_t i) {
  SequenceScan scan = scan_sequence(s, i);
  return scan.good == scan.needed ? scan.good : 0;
}

// Length of the longest prefix of an invalid sequence that could have begun a valid one;
// that whole prefix becomes one replacement character.
size_t invalid_prefix_length(std::string_view s, size_t i) { return std::max<size_t>(scan_sequence(s, i).good, 1); }

bool is_unicode_space(gunichar c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// One character at a time, with whole 8-byte words of ASCII skipped.
size_t valid_prefix_scalar(std::string_view bytes, size_t i) {
  constexpr uint64_t k_high_bits = 0x8080808080808080ULL;
  const char* data = bytes.data();
  size_t size = bytes.size();
  while (i < size) {
    if (i + 8 <= size) {
      uint64_t word;
      std::memcpy(&word, data + i, sizeof word);
      if ((word & k_high_bits) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(data[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = valid_sequence_length(bytes, i);
    if (n == 0) return i;
    i += n;
  }
  return size;
}

#if defined(__x86_64__)
// Thirty-two bytes at a time after Keiser and Lemire, "Validating UTF-8 in less than one
// instruction per byte": each byte's high nibble, the previous byte's nibbles and the two bytes
// before those classify every error. Transcripts run to gigabytes, so their checks must keep pace
// with reading them. A block with an error is looked at again one character at a time, from the
// last block that began on a character boundary, for the exact place.
// A table of sixteen entries, repeated for both halves of the register.
__attribute__((target("avx2"))) __m256i table(char a0, char a1, char a2, char a3, char a4, char a5,
                                              char a6, char a7, char a8, char a9, char a10, char a11,
                                              char a12, char a13, char a14, char a15) {
  return _mm256_setr_epi8(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a0,
                          a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15);
}

struct Utf8Tables {
  __m256i first_high, first_low, second_high;
};

// Non-zero bytes where `input`, preceded by `previous`, breaks the encoding.
__attribute__((target("avx2"), always_inline)) inline __m256i block_errors(__m256i input,
                                                                          __m256i previous,
                                                                          const Utf8Tables& t) {
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  // The input shifted by one, two and three bytes, the end of the previous block shifted in.
  __m256i straddle = _mm256_permute2x128_si256(previous, input, 0x21);
  __m256i prev1 = _mm256_alignr_epi8(input, straddle, 15);
  __m256i prev2 = _mm256_alignr_epi8(input, straddle, 14);
  __m256i prev3 = _mm256_alignr_epi8(input, straddle, 13);
  __m256i special = _mm256_and_si256(
      _mm256_and_si256(
          _mm256_shuffle_epi8(t.first_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble)),
          _mm256_shuffle_epi8(t.first_low, _mm256_and_si256(prev1, low_nibble))),
      _mm256_shuffle_epi8(t.second_high, _mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibble)));
  __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(0xE0 - 0x80));
  __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(0xF0 - 0x80));
  __m256i must_continue =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must_continue, special);
}

__attribute__((target("avx2"))) size_t valid_prefix_avx2(std::string_view bytes) {
  constexpr char k_too_short = 1 << 0, k_too_long = 1 << 1, k_overlong_3 = 1 << 2, k_too_large = 1 << 3,
                 k_surrogate = 1 << 4, k_overlong_2 = 1 << 5, k_too_large_1000 = 1 << 6,
                 k_overlong_4 = 1 << 6, k_two_conts = static_cast<char>(1 << 7);
  constexpr char k_carry = k_too_short | k_too_long | k_two_conts;
  constexpr char k_large = k_carry | k_too_large | k_too_large_1000;
  constexpr char k_continuation = k_too_long | k_overlong_2 | k_two_conts;
  const Utf8Tables tables{
      .first_high = table(k_too_long, k_too_long, k_too_long, k_too_long, k_too_long, k_too_long, k_too_long,
                          k_too_long, k_two_conts, k_two_conts, k_two_conts, k_two_conts,
                          k_too_short | k_overlong_2, k_too_short, k_too_short | k_overlong_3 | k_surrogate,
                          k_too_short | k_too_large | k_too_large_1000 | k_overlong_4),
      .first_low = table(k_carry | k_overlong_3 | k_overlong_2 | k_overlong_4, k_carry | k_overlong_2, k_carry,
                         k_carry, k_carry | k_too_large, k_large, k_large, k_large, k_large, k_large, k_large, k_large,
                         k_large, k_large | k_surrogate, k_large, k_large),
      .second_high = table(k_too_short, k_too_short, k_too_short, k_too_short, k_too_short, k_too_short,
                           k_too_short, k_too_short,
                           k_continuation | k_overlong_3 | k_too_large_1000 | k_overlong_4,
                           k_continuation | k_overlong_3 | k_too_large, k_continuation | k_surrogate | k_too_large,
                           k_continuation | k_surrogate | k_too_large, k_too_short, k_too_short, k_too_short,
                           k_too_short)};
  // Lead bytes in the last three places still wait for continuation bytes.
  const __m256i complete_max = _mm256_setr_epi8(
      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
      -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF), static_cast<char>(0xDF),
      static_cast<char>(0xBF));
  const char* data = bytes.data();
  size_t size = bytes.size(), i = 0, clean = 0;
  __m256i previous = _mm256_setzero_si256(), incomplete = _mm256_setzero_si256();
  // Four blocks at a time; errors are gathered and looked at once per group.
  for (; i + 128 <= size; i += 128) {
    const auto* block = reinterpret_cast<const __m256i*>(data + i);
    __m256i a = _mm256_loadu_si256(block), b = _mm256_loadu_si256(block + 1),
            c = _mm256_loadu_si256(block + 2), d = _mm256_loadu_si256(block + 3);
    __m256i error;
    if (_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d))) == 0) {
      error = incomplete;
      incomplete = _mm256_setzero_si256();
    } else {
      error = _mm256_or_si256(
          _mm256_or_si256(block_errors(a, previous, tables), block_errors(b, a, tables)),
          _mm256_or_si256(block_errors(c, b, tables), block_errors(d, c, tables)));
      incomplete = _mm256_subs_epu8(d, complete_max);
    }
    if (!_mm256_testz_si256(error, error)) return valid_prefix_scalar(bytes, clean);
    previous = d;
    if (_mm256_testz_si256(incomplete, incomplete)) clean = i + 128;
  }
  return valid_prefix_scalar(bytes, clean);
}
#endif

}  // namespace

size_t valid_utf8_prefix(std::string_view bytes) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return valid_prefix_avx2(bytes);
#endif
  return valid_prefix_scalar(bytes, 0);
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t n = valid_sequence_length(bytes, i);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_prefix_length(bytes, i);
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t n = valid_sequence_length(s, begin);
    if (n == 0) break;
    if (!is_unicode_space(g_utf8_get_char(s.data() + begin))) break;
    begin += n;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (valid_sequence_length(s, start) != end - start) break;
    if (!is_unicode_space(g_utf8_get_char(s.data() + start))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string collapse_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = valid_sequence_length(s, i);
    if (n != 0 && is_unicode_space(g_utf8_get_char(s.data() + i))) {
      gap = true;
    } else {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      if (n == 0) n = 1;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string to_lower(std::string_view s) {
  // GLib ends a text at its first NUL, so each run between NULs is lowered on its own and the
  // NULs are kept: a text must never come back shorter than it went in.
  std::string valid = lossy_utf8(s);
  std::string out;
  out.reserve(valid.size());
  for (size_t begin = 0;;) {
    size_t end = std::min(valid.find('\0', begin), valid.size());
    if (end > begin) {
      gchar* lowered = g_utf8_strdown(valid.data() + begin, static_cast<gssize>(end - begin));
      out += lowered;
      g_free(lowered);
    }
    if (end == valid.size()) return out;
    out.push_back('\0');
    begin = end + 1;
  }
}

bool has_control_chars(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = valid_sequence_length(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    gunichar c = g_utf8_get_char(s.data() + i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    i += n;
  }
  return false;
}

std::string without_control_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = valid_sequence_length(s, i);
    if (n == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    gunichar c = g_utf8_get_char(s.data() + i);
    if (!(c < 0x20 || (c >= 0x7F && c <= 0x9F))) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string_view take_chars(std::string_view s, size_t max_chars) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < max_chars) {
    size_t n = valid_sequence_length(s, i);
    i += n ? n : 1;
    ++count;
  }
  return s.substr(0, i);
}

std::string bounded(std::string_view input) {
  std::string_view head = take_chars(input, k_quoted_chars);
  if (head.size() == input.size()) return std::string(input);
  return std::string(head) + "\u2026";
}

}  // namespace engine::text
