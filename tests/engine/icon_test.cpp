/*
 * Checks how icons are coloured, from reading the tint text and recolouring one pixel to turning a
 * PNG file into an 8-bit RGBA icon. The pixel tests call parse_tint and pass its result to
 * colorize. The file tests encode a PngSpec with libpng, run tint_png_file on it and decode the
 * result without transformations, so they compare the stored bytes. Failure tests also list the
 * target directory, where a leftover or changed file name would show.
 */
#include "engine/icon.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/fs.h"
#include "sandbox.h"

namespace stdfs = std::filesystem;
using engine::icon::colorize;
using engine::icon::parse_tint;
using engine::icon::Tint;
using engine::icon::tint_png_file;
using Rgb = std::array<uint8_t, 3>;
using Bytes = std::vector<uint8_t>;

namespace {

// A source image as PNG stores it: packed rows, 16-bit samples big-endian.
struct PngSpec {
  // Tests fill this struct by position, so the order of the fields is part of its use: a new field
  // belongs at the end, or the initialisers below shift.
  png_uint_32 width = 1;
  png_uint_32 height = 1;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  Bytes data;
  std::vector<png_color> palette;
  Bytes trns;  // palette alpha
  int interlace = PNG_INTERLACE_NONE;
};

// What a PNG file holds, read without any transformation.
struct PngFile {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  // Starts at -1 because 0 is a real value here (grey), as it is for interlace (none). A field
  // that was not filled in cannot pass for a decoded one.
  int color_type = -1;
  int bit_depth = 0;
  int interlace = -1;
  Bytes pixels;
};

// libpng does not allow an error handler to return, so this jumps back to the setjmp of the
// function that is using the png struct.
[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

// An error in libpng leaves this function by longjmp, which must not skip destructors. The row
// vector therefore belongs to the caller and comes in as a pointer, already sized to the image
// height.
bool write_rows(FILE* file, const PngSpec* spec, std::vector<png_bytep>* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  // The header comes first: the palette and transparency calls depend on the colour type, and the
  // row size below is computed from width, depth and colour type.
  png_set_IHDR(png, info, spec->width, spec->height, spec->bit_depth, spec->color_type, spec->interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec->palette.empty())
    png_set_PLTE(png, info, spec->palette.data(), static_cast<int>(spec->palette.size()));
  if (!spec->trns.empty())
    png_set_tRNS(png, info, spec->trns.data(), static_cast<int>(spec->trns.size()), nullptr);
  png_write_info(png, info);
  size_t row_bytes = png_get_rowbytes(png, info);
  // Rows lie back to back with no padding between them. At 2 bits per pixel a row of two pixels
  // takes 4 bits and still fills one whole byte, so the data must hold height times row_bytes
  // bytes.
  for (size_t y = 0; y < spec->height; ++y)
    (*rows)[y] = const_cast<uint8_t*>(spec->data.data()) + y * row_bytes;
  png_write_image(png, rows->data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

void write_png(const stdfs::path& path, const PngSpec& spec) {
  std::vector<png_bytep> rows(spec.height);
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  bool written = write_rows(file, &spec, &rows);
  // Closing comes before the assertion, which returns from this helper on failure and would
  // otherwise leave the file open.
  std::fclose(file);
  ASSERT_TRUE(written) << path;
}

bool read_rows(FILE* file, PngFile* out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  png_get_IHDR(png, info, &out->width, &out->height, &out->bit_depth, &out->color_type, &out->interlace, nullptr,
               nullptr);
  size_t row_bytes = png_get_rowbytes(png, info);
  // The buffer lives in the caller's PngFile, so a jump out of a later read does not lose it.
  out->pixels.resize(row_bytes * out->height);
  // A row pointer array of a fixed small size keeps this frame free of destructors.
  png_bytep rows[64];
  // Images of more than 64 rows end in the handler above and return false, before the pointer
  // array could overflow.
  if (out->height > 64) png_longjmp(png, 1);
  for (size_t y = 0; y < out->height; ++y) rows[y] = out->pixels.data() + y * row_bytes;
  png_read_image(png, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// A file that cannot be opened and one that cannot be decoded both give nullopt.
std::optional<PngFile> read_png(const stdfs::path& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  PngFile out;
  bool read = read_rows(file, &out);
  std::fclose(file);
  if (!read) return std::nullopt;
  return out;
}

std::vector<std::string> dir_names(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to compare with a literal
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// The four pixels of the sources below, in row order, before and after #C2714F.
const Bytes k_quad_rgb = {128, 128, 128, 200, 100, 50, /**/ 255, 255, 255, 0, 0, 0};
// The first pixel has lightness 128 and the tint a saturation of 115 / 237, about 0.485. The
// spread is 254 × 0.485, about 123, centred on 128, which gives 190 at the top and 66 at the
// bottom.
const Bytes k_quad_tinted_rgb = {190, 103, 66, 186, 100, 64, /**/ 255, 255, 255, 0, 0, 0};

// The alpha list sets the pixel count, so rgb needs three samples for each of its entries. {200,
// 100, 50} with {77} becomes {200, 100, 50, 77}.
Bytes with_alpha(const Bytes& rgb, const Bytes& alpha) {
  Bytes out;
  for (size_t i = 0; i < alpha.size(); ++i) {
    out.insert(out.end(), rgb.begin() + 3 * i, rgb.begin() + 3 * i + 3);
    out.push_back(alpha[i]);
  }
  return out;
}

// Each 8-bit sample written as a 16-bit one whose low byte is noise.
Bytes widen(const Bytes& samples) {
  Bytes out;
  for (size_t i = 0; i < samples.size(); ++i) {
    out.push_back(samples[i]);
    // The low byte must be dropped, not rounded in. White's first sample becomes 0xFF60, which is
    // expected back as 255, while 65376 / 257 would round to 254.
    out.push_back(static_cast<uint8_t>(0x5A + i));
  }
  return out;
}

class IconFile : public support::SandboxTest {
 protected:
  // The source stays outside the icon directory, so a listing of that directory shows just what
  // the tint left there.
  stdfs::path src = sandbox.tmp() / "source.png";
  stdfs::path dst_dir = sandbox.data_home() / "icons";
  stdfs::path dst = dst_dir / "work.png";

  void SetUp() override { stdfs::create_directories(dst_dir); }

  // The tint failed and left the icon directory as it was.
  void expect_refused(const std::string& tint, const std::vector<std::string>& before = {}) {
    EXPECT_FALSE(tint_png_file(src, dst, tint));
    // Comparing the whole listing also catches a temporary file left beside the target.
    EXPECT_EQ(dir_names(dst_dir), before);
  }
};

}  // namespace

// Leading hashes are optional and may repeat, and the case of the digits does not matter.
TEST(IconTint, AcceptedSpellings) {
  auto reference = parse_tint("#C2714F");
  ASSERT_TRUE(reference.has_value());
  for (const char* text : {"C2714F", "##C2714F", "#c2714f", "###c2714F"})
    EXPECT_EQ(parse_tint(text), reference) << text;

  EXPECT_EQ(parse_tint("#FF0000"), (Tint{.hue = 0, .saturation = 1}));
  EXPECT_EQ(parse_tint("#808080"), (Tint{.hue = 0, .saturation = 0}));
  EXPECT_EQ(parse_tint("#000000"), (Tint{}));
  // Magenta's remainder is negative and is brought back into the turn.
  EXPECT_DOUBLE_EQ(parse_tint("#FF00FF")->hue, 5.0 / 6.0);
  // Green and blue tie for the maximum here. The usual formula gives 2 + 1 from green and 4 - 1
  // from blue, so both lead to sector 3.
  EXPECT_DOUBLE_EQ(parse_tint("#00FFFF")->hue, 3.0 / 6.0);
}

TEST(IconTint, RejectedSpellings) {
  // After the hashes exactly six hex digits must follow. Several entries have six characters and
  // fail on one of them: a space, a sign, an x or a byte of UTF-8. The last literal is split
  // because \xA9 would otherwise swallow the digits after it.
  for (const char* text : {"", "#", "###", "#C2714", "#C2714F0", "#C2714G", "C2714F#", "#C2 14F", "+F+F+F", "0xC271",
                           "#\xC3\xA9" "C271"})
    EXPECT_EQ(parse_tint(text), std::nullopt) << text;
}

TEST(IconColorize, PixelTable) {
  struct Case {
    const char* tint;
    Rgb in;
    Rgb out;
  };
  // Full saturation on grey 128 leaves a spread of 254 around 128, hence 255 and 1 rather than 255
  // and 0. White and black have no room for a spread and stay as they are.
  const Case cases[] = {
      {"#C2714F", {128, 128, 128}, {190, 103, 66}},
      {"#C2714F", {200, 100, 50}, {186, 100, 64}},
      {"#FF0000", {255, 255, 255}, {255, 255, 255}},
      {"#FF0000", {0, 0, 0}, {0, 0, 0}},
      {"#FF0000", {128, 128, 128}, {255, 1, 1}},
      // Only the pixel's lightness counts, not its own hue.
      {"#FF0000", {0, 0, 255}, {255, 0, 0}},
      // A grey tint leaves the lightness alone: (200 + 50) / 2.
      {"#808080", {200, 100, 50}, {125, 125, 125}},
      {"#808080", {10, 10, 10}, {10, 10, 10}},
      // One tint per hue sector, each on mid grey.
      {"#FFFF00", {128, 128, 128}, {255, 255, 1}},
      {"#00FF00", {128, 128, 128}, {1, 255, 1}},
      {"#00FFFF", {128, 128, 128}, {1, 255, 255}},
      {"#0000FF", {128, 128, 128}, {1, 1, 255}},
      {"#FF00FF", {128, 128, 128}, {255, 1, 255}},
      // The tint's own lightness is not used: dark red colours like bright red.
      {"#800000", {128, 128, 128}, {255, 1, 1}},
  };
  for (const auto& c : cases) {
    auto tint = parse_tint(c.tint);
    ASSERT_TRUE(tint.has_value()) << c.tint;
    EXPECT_EQ(colorize(*tint, c.in[0], c.in[1], c.in[2]), c.out)
        << c.tint << " on " << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]);
  }
}

TEST(IconColorize, FullTurnIsHueZero) {
  Tint end_of_turn{.hue = 1.0, .saturation = 1.0};
  Tint start{.hue = 0.0, .saturation = 1.0};
  for (Rgb in : {Rgb{128, 128, 128}, Rgb{200, 100, 50}, Rgb{30, 30, 30}})
    EXPECT_EQ(colorize(end_of_turn, in[0], in[1], in[2]), colorize(start, in[0], in[1], in[2]));
  // Pins the value itself, since the comparison above would also hold if both hues were wrong in
  // the same way.
  EXPECT_EQ(colorize(end_of_turn, 128, 128, 128), (Rgb{255, 1, 1}));
}

TEST_F(IconFile, SourceKinds) {
  const Bytes opaque(4, 255);
  const Bytes alpha = {0, 77, 128, 255};
  // The palette lists the four quad colours in pixel order, so the indices 0, 1, 2, 3 draw the
  // same picture as the direct colour cases.
  const std::vector<png_color> palette = {{128, 128, 128}, {200, 100, 50}, {255, 255, 255}, {0, 0, 0}};
  struct Case {
    const char* name;
    PngSpec spec;
    Bytes expected;
  };
  const Case cases[] = {
      {"rgb", {2, 2, PNG_COLOR_TYPE_RGB, 8, k_quad_rgb}, with_alpha(k_quad_tinted_rgb, opaque)},
      {"rgba", {2, 2, PNG_COLOR_TYPE_RGBA, 8, with_alpha(k_quad_rgb, alpha)}, with_alpha(k_quad_tinted_rgb, alpha)},
      {"rgb 16-bit", {2, 2, PNG_COLOR_TYPE_RGB, 16, widen(k_quad_rgb)}, with_alpha(k_quad_tinted_rgb, opaque)},
      {"rgba 16-bit",
       {2, 2, PNG_COLOR_TYPE_RGBA, 16, widen(with_alpha(k_quad_rgb, alpha))},
       with_alpha(k_quad_tinted_rgb, alpha)},
      {"interlaced rgba",
       {2, 2, PNG_COLOR_TYPE_RGBA, 8, with_alpha(k_quad_rgb, alpha), {}, {}, PNG_INTERLACE_ADAM7},
       with_alpha(k_quad_tinted_rgb, alpha)},
      {"palette", {2, 2, PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2, 3}, palette}, with_alpha(k_quad_tinted_rgb, opaque)},
      // Entries past the end of the transparency chunk are opaque.
      {"palette with transparency",
       {2, 2, PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2, 3}, palette, {0, 77}},
       with_alpha(k_quad_tinted_rgb, {0, 77, 255, 255})},
      // Two bits per index, packed into one byte per row.
      {"2-bit palette",
       {2, 2, PNG_COLOR_TYPE_PALETTE, 2, {0b00'01'0000, 0b10'11'0000}, palette, {0, 77, 128}},
       with_alpha(k_quad_tinted_rgb, {0, 77, 128, 255})},
  };
  // The cases share one target path, so each run after the first also replaces the icon of the run
  // before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_png(src, c.spec);
    ASSERT_TRUE(tint_png_file(src, dst, "#C2714F"));
    auto out = read_png(dst);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->width, 2u);
    EXPECT_EQ(out->height, 2u);
    EXPECT_EQ(out->color_type, PNG_COLOR_TYPE_RGBA);
    EXPECT_EQ(out->bit_depth, 8);
    EXPECT_EQ(out->interlace, PNG_INTERLACE_NONE);
    EXPECT_EQ(out->pixels, c.expected);
    EXPECT_EQ(dir_names(dst_dir), std::vector<std::string>{"work.png"});
  }
}

TEST_F(IconFile, WideImageKeepsRowOrder) {
  // Three columns and two rows, so a swapped width and height would show.
  const Bytes rgb = {0, 0, 0, 128, 128, 128, 255, 255, 255, /**/ 200, 100, 50, 0, 0, 0, 128, 128, 128};
  write_png(src, {3, 2, PNG_COLOR_TYPE_RGB, 8, rgb});
  ASSERT_TRUE(tint_png_file(src, dst, "FF0000"));
  auto out = read_png(dst);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->width, 3u);
  EXPECT_EQ(out->height, 2u);
  // The pixel {200, 100, 50} has lightness 125, and full saturation spreads it by 250, giving
  // {250, 0, 0}.
  EXPECT_EQ(out->pixels, with_alpha({0, 0, 0, 255, 1, 1, 255, 255, 255, /**/ 250, 0, 0, 0, 0, 0, 255, 1, 1},
                                    Bytes(6, 255)));
}

TEST_F(IconFile, GreyTintMakesGreyKeepingAlpha) {
  write_png(src, {2, 2, PNG_COLOR_TYPE_RGBA, 8, with_alpha(k_quad_rgb, {0, 77, 128, 255})});
  ASSERT_TRUE(tint_png_file(src, dst, "#808080"));
  auto out = read_png(dst);
  ASSERT_TRUE(out.has_value());
  // The first pixel has alpha 0 and still keeps its grey of 128: colours are neither cleared nor
  // multiplied by alpha.
  EXPECT_EQ(out->pixels, with_alpha({128, 128, 128, 125, 125, 125, 255, 255, 255, 0, 0, 0}, {0, 77, 128, 255}));
}

TEST_F(IconFile, ReplacesAnExistingIcon) {
  support::Sandbox::write(dst, "old icon");
  write_png(src, {2, 2, PNG_COLOR_TYPE_RGB, 8, k_quad_rgb});
  ASSERT_TRUE(tint_png_file(src, dst, "#C2714F"));
  auto out = read_png(dst);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->pixels, with_alpha(k_quad_tinted_rgb, Bytes(4, 255)));
  EXPECT_EQ(dir_names(dst_dir), std::vector<std::string>{"work.png"});
}

// Grey colour types are refused at each depth tried, with or without alpha, although the files are
// valid and the tint is good.
TEST_F(IconFile, GreySourcesAreRefused) {
  struct Case {
    const char* name;
    PngSpec spec;
  };
  const Case cases[] = {
      {"grey", {2, 1, PNG_COLOR_TYPE_GRAY, 8, {10, 200}}},
      {"grey 1-bit", {2, 1, PNG_COLOR_TYPE_GRAY, 1, {0b1000'0000}}},
      {"grey 16-bit", {2, 1, PNG_COLOR_TYPE_GRAY, 16, {0, 10, 200, 0}}},
      {"grey with alpha", {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {10, 255, 200, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_png(src, c.spec);
    expect_refused("#C2714F");
  }
}

TEST_F(IconFile, BadTintCreatesNothing) {
  // The source is valid, so the refusal can come from the tint alone.
  write_png(src, {2, 2, PNG_COLOR_TYPE_RGB, 8, k_quad_rgb});
  for (const char* tint : {"#C2714", "#C2714F0", "#C2714G", ""}) {
    SCOPED_TRACE(tint);
    expect_refused(tint);
  }
}

TEST_F(IconFile, UnreadableSources) {
  // A missing file, text, a PNG signature followed by noise, a PNG cut inside its image data, and a
  // directory.
  expect_refused("#C2714F");

  sandbox.write(src, "not an image\n");
  expect_refused("#C2714F");

  // The noise is read as a chunk header: "garb" as the length and "age " as the type, which is not
  // valid because of the space.
  sandbox.write(src, std::string("\x89PNG\r\n\x1a\n", 8) + "garbage that is no chunk");
  expect_refused("#C2714F");

  Bytes noise(64 * 64 * 3);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 7919 % 251);
  write_png(src, {64, 64, PNG_COLOR_TYPE_RGB, 8, noise});
  std::string whole = sandbox.read(src);
  // The header survives the cut, so this failure arises while rows are being read, later than the
  // ones above.
  sandbox.write(src, whole.substr(0, whole.size() / 2));
  expect_refused("#C2714F");

  EXPECT_FALSE(tint_png_file(sandbox.tmp(), dst, "#C2714F"));
  EXPECT_TRUE(dir_names(dst_dir).empty());
}

TEST_F(IconFile, FailureLeavesTheOldIcon) {
  support::Sandbox::write(dst, "old icon");
  sandbox.write(src, "not an image\n");
  expect_refused("#C2714F", {"work.png"});
  EXPECT_EQ(sandbox.read(dst), "old icon");
}

TEST_F(IconFile, UnwritableTarget) {
  write_png(src, {2, 2, PNG_COLOR_TYPE_RGB, 8, k_quad_rgb});
  // The missing parent directory is not created on the way to the failure.
  EXPECT_FALSE(tint_png_file(src, dst_dir / "missing" / "work.png", "#C2714F"));
  EXPECT_TRUE(dir_names(dst_dir).empty());
  // A directory in the icon's place is not replaced, and nothing is left beside it.
  stdfs::create_directory(dst);
  expect_refused("#C2714F", {"work.png"});
  EXPECT_TRUE(stdfs::is_directory(dst));
}

TEST_F(IconFile, DecodedSizeCap) {
  // One bit a pixel with transparency decodes to four bytes a pixel: 4096 × 4096 of them are exactly
  // the 64 MiB a decoded icon may take, one more column is too many.
  const std::vector<png_color> palette = {{0, 0, 0}, {255, 255, 255}};
  // A row of 4097 one-bit pixels needs 513 bytes. This case runs before the accepted one because
  // expect_refused expects an empty icon directory.
  write_png(src, {4097, 4096, PNG_COLOR_TYPE_PALETTE, 1, Bytes(513 * 4096), palette, {0}});
  expect_refused("#C2714F");

  write_png(src, {4096, 4096, PNG_COLOR_TYPE_PALETTE, 1, Bytes(512 * 4096), palette, {0}});
  // The result is not decoded here, as read_rows stops at 64 rows.
  EXPECT_TRUE(tint_png_file(src, dst, "#C2714F"));
}
