/*
 * Builds a message in one left-to-right pass: `fmt` copies the pattern up to each hole, and the
 * `append_piece` overload for the argument's type writes the value there.
 */
#pragma once
// Fills each "{}" of a message with the next argument, so user-facing texts read as written.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace engine {

namespace detail {
inline void append_piece(std::string& out, std::string_view s) { out.append(s); }
inline void append_piece(std::string& out, const char* s) { out.append(s); }
inline void append_piece(std::string& out, const std::string& s) { out.append(s); }
inline void append_piece(std::string& out, char c) { out.push_back(c); }
template <class T>
  requires std::is_integral_v<T>
void append_piece(std::string& out, T value) {
  // A bool comes out as 1 or 0.
  out.append(std::to_string(value));
}
}  // namespace detail

template <class... Args>
std::string fmt(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  size_t pos = 0;
  auto next = [&](const auto& arg) {
    size_t hole = pattern.find("{}", pos);
    // Arguments beyond the last hole are dropped.
    if (hole == std::string_view::npos) return;
    out.append(pattern.substr(pos, hole - pos));
    detail::append_piece(out, arg);
    // Only the pattern is searched, so a "{}" inside an argument stays text.
    pos = hole + 2;
  };
  (next(args), ...);
  // Holes without an argument stay as written: fmt("{} of {}", 3) gives "3 of {}".
  out.append(pattern.substr(pos));
  return out;
}

}  // namespace engine
