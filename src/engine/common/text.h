#pragma once
// UTF-8 text helpers shared by the engine.
#include <cstddef>
#include <string>
#include <string_view>

namespace engine::text {

bool is_valid_utf8(std::string_view bytes);
// Length of the longest prefix made of whole valid sequences; fast on long ASCII runs.
size_t valid_utf8_prefix(std::string_view bytes);
// Replaces each invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s);
std::string trimmed(std::string_view s);
bool is_blank(std::string_view s);
// Runs of Unicode white space become one space; both ends are trimmed.
std::string collapse_space(std::string_view s);

// Full Unicode lower-casing; invalid UTF-8 is replaced first.
std::string to_lower(std::string_view s);

// A character below U+0020 or from U+007F to U+009F.
bool has_control_chars(std::string_view s);
// Drops the characters has_control_chars looks for.
std::string without_control_chars(std::string_view s);

// At most max_chars characters, never cutting one in half.
std::string_view take_chars(std::string_view s, size_t max_chars);

// The most characters of an input that a message quotes.
inline constexpr size_t k_quoted_chars = 200;
// An input as a message quotes it: whole up to k_quoted_chars characters, else its first
// k_quoted_chars followed by "…", so that a huge input never makes a huge message.
std::string bounded(std::string_view input);

}  // namespace engine::text
