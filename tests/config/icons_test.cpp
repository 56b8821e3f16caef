// The committed icons are what the icon generator draws, in the sizes and formats packaging
// needs, and the window icon compiled into the program is the same 32 × 32 picture.
#include <png.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "sandbox.h"

namespace {

namespace stdfs = std::filesystem;

const stdfs::path k_icons = stdfs::path(LUMIVARA_SOURCE_DIR) / "config" / "icons";

std::vector<uint8_t> read_bytes(const stdfs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

Image decode(const std::vector<uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Image out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

uint32_t le(const std::vector<uint8_t>& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}
uint32_t be(const std::vector<uint8_t>& b, size_t at) { return (b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]; }

class IconsTest : public support::SandboxTest {
 protected:
  stdfs::path drawn() {
    stdfs::path dir = sandbox.tmp() / "icons";
    std::string command = std::string(LUMIVARA_BUILD_DIR) + "/lumivara-draw-icons " + dir.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    return dir;
  }
};

TEST_F(IconsTest, TheCommittedIconsAreWhatTheGeneratorDraws) {
  stdfs::path dir = drawn();
  struct Case {
    const char* file;
    int size;
  } cases[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const Case& c : cases) {
    Image committed = decode(read_bytes(k_icons / c.file));
    Image fresh = decode(read_bytes(dir / c.file));
    EXPECT_EQ(committed.width, c.size) << c.file;
    EXPECT_EQ(committed.height, c.size) << c.file;
    EXPECT_TRUE(committed.rgba == fresh.rgba) << c.file << ": run `cmake --build <dir> --target icons`";
  }
  EXPECT_TRUE(read_bytes(k_icons / "32x32.rgba") == read_bytes(dir / "32x32.rgba"));
}

TEST_F(IconsTest, TheWindowIconIsThe32PixelPicture) {
  std::vector<uint8_t> raw = read_bytes(k_icons / "32x32.rgba");
  ASSERT_EQ(raw.size(), 4096u);
  EXPECT_EQ(std::memcmp(raw.data(), app::config::k_window_icon_rgba, raw.size()), 0);
  Image png = decode(read_bytes(k_icons / "32x32.png"));
  EXPECT_TRUE(png.rgba == raw);
  auto pixel = [&](int x, int y) { return &raw[static_cast<size_t>((y * 32 + x) * 4)]; };
  // Transparent outside the rounded corners, terracotta on the tile, white on the front card.
  EXPECT_EQ(pixel(0, 0)[3], 0);
  const uint8_t* tile = pixel(3, 16);
  EXPECT_EQ(tile[3], 255);
  EXPECT_GT(tile[0], tile[1] + 60);
  EXPECT_GT(tile[1], tile[2]);
  const uint8_t* card = pixel(16, 14);
  EXPECT_GT(card[0], 240);
  EXPECT_GT(card[1], 240);
  EXPECT_GT(card[2], 240);
}

TEST_F(IconsTest, ThePackagingFilesHoldEverySize) {
  std::vector<uint8_t> ico = read_bytes(k_icons / "icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);
  uint32_t count = le(ico, 4, 2);
  std::vector<int> ico_sizes;
  for (uint32_t i = 0; i < count; ++i) {
    size_t entry = 6 + 16 * i;
    uint32_t length = le(ico, entry + 8, 4), offset = le(ico, entry + 12, 4);
    ASSERT_LE(offset + length, ico.size());
    Image image = decode({ico.begin() + offset, ico.begin() + offset + length});
    EXPECT_EQ(image.width, ico[entry] == 0 ? 256 : ico[entry]);
    ico_sizes.push_back(image.width);
  }
  EXPECT_EQ(ico_sizes, (std::vector<int>{16, 32, 48, 256}));

  std::vector<uint8_t> icns = read_bytes(k_icons / "icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  EXPECT_EQ(be(icns, 4), icns.size());
  std::vector<std::pair<std::string, int>> members;
  for (size_t at = 8; at + 8 <= icns.size();) {
    uint32_t length = be(icns, at + 4);
    ASSERT_GE(length, 8u);
    ASSERT_LE(at + length, icns.size());
    Image image = decode({icns.begin() + static_cast<long>(at) + 8, icns.begin() + static_cast<long>(at + length)});
    members.emplace_back(std::string(icns.begin() + static_cast<long>(at), icns.begin() + static_cast<long>(at) + 4),
                         image.width);
    at += length;
  }
  EXPECT_EQ(members, (std::vector<std::pair<std::string, int>>{
                         {"ic11", 32}, {"ic12", 64}, {"ic07", 128}, {"ic13", 256}, {"ic08", 256}, {"ic09", 512}, {"ic14", 512}}));
}

}  // namespace
