#pragma once
// Recolouring of the installed Claude Desktop icon with a profile's tint: an HSL colourize in
// which every pixel keeps its own lightness and alpha and takes the tint's hue and saturation.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/result.h"

namespace engine::icon {

// The part of a tint colour that the recolouring uses.
struct Tint {
  double hue = 0;         // fraction of a turn, 0 up to 1
  double saturation = 0;  // 0 to 1

  bool operator==(const Tint&) const = default;
};

// Any number of leading "#" followed by exactly six hexadecimal digits; nothing otherwise.
std::optional<Tint> parse_tint(std::string_view text);

// The new red, green and blue of one pixel.
std::array<uint8_t, 3> colorize(const Tint& tint, uint8_t red, uint8_t green, uint8_t blue);

// The PNG bytes of `src` recoloured with `tint`, as an 8-bit RGBA image; none on any failure.
std::optional<std::string> tinted_png(const std::filesystem::path& src, std::string_view tint);
// Writes that image to `dst`, replacing the file whole. False on any failure, with `dst` then
// left as it was. Blocks on file input and output.
bool tint_png_file(const std::filesystem::path& src, const std::filesystem::path& dst, std::string_view tint);

// `width` × `height` 8-bit RGBA pixels, rows from the top, encoded as a PNG.
Result<std::string> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);
// Writes that image to `dst`, replacing the file whole; on failure `dst` is left as it was.
Status write_png(const std::filesystem::path& dst, uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

}  // namespace engine::icon
