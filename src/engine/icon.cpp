#include "engine/icon.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "engine/common/atomic_write.h"
#include "engine/common/fs.h"
#include "engine/platform.h"

namespace engine::icon {

namespace {

constexpr double k_epsilon = std::numeric_limits<double>::epsilon();

// The most a decoded icon may take; larger ones are refused before any pixel is read.
constexpr size_t k_decode_limit = 64 * 1024 * 1024;

bool same(double a, double b) { return std::fabs(a - b) < k_epsilon; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint8_t to_byte(double v) {
  double scaled = std::round(std::clamp(v, 0.0, 1.0) * 255.0);
  return static_cast<uint8_t>(std::clamp(scaled, 0.0, 255.0));
}

struct Decoded {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int channels = 0;  // 3 or 4
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
};

// libpng reports errors by not returning; leaving through longjmp keeps its own frames consistent.
[[noreturn]] void on_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_png_warning(png_structp, png_const_charp) {}

// Only trivially destructible locals live here: a decoding error longjmps back into this frame.
bool decode(FILE* file, Decoded* out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_chunk_malloc_max(png, k_decode_limit);
  png_init_io(png, file);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  int color_type = png_get_color_type(png, info);
  bool accepted = png_get_bit_depth(png, info) == 8 &&
                  (color_type == PNG_COLOR_TYPE_RGB || color_type == PNG_COLOR_TYPE_RGBA);
  size_t row_bytes = png_get_rowbytes(png, info);
  size_t height = png_get_image_height(png, info);
  if (!accepted || row_bytes == 0 || height > k_decode_limit / row_bytes) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  out->width = png_get_image_width(png, info);
  out->height = static_cast<png_uint_32>(height);
  out->channels = png_get_channels(png, info);
  try {
    out->pixels.resize(row_bytes * height);
    out->rows.resize(height);
  } catch (const std::bad_alloc&) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  for (size_t y = 0; y < height; ++y) out->rows[y] = out->pixels.data() + y * row_bytes;
  png_read_image(png, out->rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Same rule as decode: nothing with a destructor in this frame.
bool encode(FILE* file, png_uint_32 width, png_uint_32 height, png_bytepp rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::vector<uint8_t> colorize_all(const Tint& tint, const Decoded& image) {
  size_t count = size_t{image.width} * image.height;
  std::vector<uint8_t> out;
  out.reserve(count * 4);
  const uint8_t* p = image.pixels.data();
  for (size_t i = 0; i < count; ++i, p += image.channels) {
    auto rgb = colorize(tint, p[0], p[1], p[2]);
    out.insert(out.end(), rgb.begin(), rgb.end());
    out.push_back(image.channels == 4 ? p[3] : 255);
  }
  return out;
}

}  // namespace

std::optional<Tint> parse_tint(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of('#'), text.size()));
  if (text.size() != 6) return std::nullopt;
  double rgb[3];
  for (size_t i = 0; i < 3; ++i) {
    int high = hex_digit(text[2 * i]);
    int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    rgb[i] = (high * 16 + low) / 255.0;
  }
  auto [r, g, b] = rgb;
  double max = std::max({r, g, b});
  double min = std::min({r, g, b});
  double d = max - min;
  double l = (max + min) * 0.5;
  if (std::fabs(d) < k_epsilon) return Tint{};
  double s = d / (1.0 - std::fabs(2.0 * l - 1.0));
  double h;
  if (same(max, r)) {
    h = std::fmod((g - b) / d, 6.0);
    if (h < 0) h += 6.0;
  } else if (same(max, g)) {
    h = (b - r) / d + 2.0;
  } else {
    h = (r - g) / d + 4.0;
  }
  return Tint{.hue = h / 6.0, .saturation = s};
}

std::array<uint8_t, 3> colorize(const Tint& tint, uint8_t red, uint8_t green, uint8_t blue) {
  double r = red / 255.0, g = green / 255.0, b = blue / 255.0;
  double l = (std::max({r, g, b}) + std::min({r, g, b})) * 0.5;
  if (std::fabs(tint.saturation) < k_epsilon) return {to_byte(l), to_byte(l), to_byte(l)};
  double h = tint.hue * 6.0;
  double c = (1.0 - std::fabs(2.0 * l - 1.0)) * tint.saturation;
  double h2 = std::fmod(h, 2.0);
  if (h2 < 0) h2 += 2.0;
  double x = c * (1.0 - std::fabs(h2 - 1.0));
  double m = l - c * 0.5;
  struct Rgb {
    double r, g, b;
  };
  const Rgb sectors[6] = {{c, x, 0}, {x, c, 0}, {0, c, x}, {0, x, c}, {x, 0, c}, {c, 0, x}};
  // A hue of exactly a full turn falls into the last sector, where it gives the colour of hue 0.
  auto [r1, g1, b1] = sectors[std::clamp(static_cast<int>(h), 0, 5)];
  return {to_byte(r1 + m), to_byte(g1 + m), to_byte(b1 + m)};
}

Result<std::string> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  if (rgba.size() != size_t{width} * height * 4) return fail("the image's size does not match its pixels");
  std::vector<png_bytep> rows(height);
  // libpng takes rows it does not change as non-const.
  for (size_t y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(rgba.data() + y * size_t{width} * 4);
  char* buffer = nullptr;
  size_t size = 0;
  FILE* file = ::open_memstream(&buffer, &size);
  if (file == nullptr) return fail(fs::os_error(errno));
  bool written = encode(file, width, height, rows.data());
  bool closed = std::fclose(file) == 0;
  std::string bytes = written && closed ? std::string(buffer, size) : std::string();
  std::free(buffer);
  if (!written || !closed) return fail("the image could not be encoded as PNG");
  return bytes;
}

// The icon is encoded in memory and replaced whole, so a failure never leaves a half-written
// icon for the menu to show.
Status write_png(const std::filesystem::path& dst, uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  return fs::write_atomic(dst, TRY(encode_png(width, height, rgba)), {.durability = fs::Durability::Unsynced});
}

std::optional<std::string> tinted_png(const std::filesystem::path& src, std::string_view tint) {
  auto parsed = parse_tint(tint);
  if (!parsed) return std::nullopt;
  try {
    Decoded image;
    auto fd = fs::open_regular(src);
    if (!fd) return std::nullopt;
    FILE* file = ::fdopen(fd->get(), "rb");
    if (file == nullptr) return std::nullopt;
    fd->release();
    bool decoded = decode(file, &image);
    std::fclose(file);
    if (!decoded) return std::nullopt;
    auto png = encode_png(image.width, image.height, colorize_all(*parsed, image));
    if (!png) return std::nullopt;
    return std::move(*png);
  } catch (const std::bad_alloc&) {
    // Only buffers allocated while no file is open can get here.
    return std::nullopt;
  }
}

bool tint_png_file(const std::filesystem::path& src, const std::filesystem::path& dst, std::string_view tint) {
  auto png = tinted_png(src, tint);
  return png && fs::write_atomic(dst, *png, {.durability = fs::Durability::Unsynced}).has_value();
}

}  // namespace engine::icon
