// Draws Lumivara's icon (a rounded terracotta square bearing a fan of three white cards) and
// writes the packaging icon set and the raw window icon:
//   lumivara-draw-icons DIR
// writes DIR/32x32.png, 128x128.png, 128x128@2x.png, icon.icns, icon.ico and 32x32.rgba (the
// window icon compiled into the program: 32 × 32 RGBA, rows from the top).
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

struct Rgba {
  double r = 0, g = 0, b = 0, a = 0;  // straight colour, each 0..1
};

// Distance from a point to a rounded box centred at the origin (negative inside).
double rounded_box(double x, double y, double half_w, double half_h, double radius) {
  double qx = std::fabs(x) - half_w + radius;
  double qy = std::fabs(y) - half_h + radius;
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

// Porter-Duff "over" of straight colours.
Rgba over(const Rgba& top, const Rgba& bottom) {
  double a = top.a + bottom.a * (1 - top.a);
  if (a <= 0) return {};
  auto mix = [&](double t, double b) { return (t * top.a + b * bottom.a * (1 - top.a)) / a; };
  return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), a};
}

Rgba lerp(const Rgba& from, const Rgba& to, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {from.r + (to.r - from.r) * t, from.g + (to.g - from.g) * t, from.b + (to.b - from.b) * t,
          from.a + (to.a - from.a) * t};
}

Rgba hex(uint32_t rgb, double alpha = 1) {
  return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, alpha};
}

struct Card {
  double angle_deg;  // turned about the pivot below the icon's centre
  Rgba face;
};

// The artwork in the unit square (0..1, y down): one sample, no anti-aliasing.
Rgba sample(double x, double y) {
  // The tile: a rounded square filling the canvas, lit from the top left.
  Rgba out;
  if (rounded_box(x - 0.5, y - 0.5, 0.47, 0.47, 0.2) <= 0) {
    double t = (x * 0.45 + y * 0.55);
    out = lerp(hex(0xE9875F), hex(0xB4472F), t);
  }
  if (out.a == 0) return out;

  // The fan: three upright cards turned about a point low in the tile, back cards first.
  static const std::array<Card, 3> cards = {{
      {-24, hex(0xF6E7DF)},
      {24, hex(0xFBF1EC)},
      {0, hex(0xFFFFFF)},
  }};
  const double pivot_x = 0.5, pivot_y = 0.86;
  for (const Card& card : cards) {
    double a = card.angle_deg * std::numbers::pi / 180;
    double dx = x - pivot_x, dy = y - pivot_y;
    // Into the card's own frame (the inverse turn).
    double cx = dx * std::cos(a) + dy * std::sin(a);
    double cy = -dx * std::sin(a) + dy * std::cos(a);
    // The card stands on the pivot: centre 0.33 above it.
    double card_x = cx, card_y = cy + 0.33;
    const double half_w = 0.155, half_h = 0.225, radius = 0.04;
    // A soft shadow to the lower right keeps the cards apart on small sizes.
    double shadow = rounded_box(card_x - 0.012, card_y - 0.018, half_w, half_h, radius);
    if (shadow <= 0.02) out = over(Rgba{0.42, 0.13, 0.07, 0.28 * std::clamp(1 - (shadow + 0.02) / 0.04, 0.0, 1.0)}, out);
    if (rounded_box(card_x, card_y, half_w, half_h, radius) <= 0) out = over(card.face, out);
  }
  return out;
}

// RGBA bytes of the icon at `size` pixels, 8 × 8 samples per pixel.
std::vector<uint8_t> draw(int size) {
  constexpr int k_grid = 8;
  std::vector<uint8_t> pixels(static_cast<size_t>(size) * size * 4);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      // Average premultiplied samples, so transparent ones add no colour at the edges.
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < k_grid; ++sy) {
        for (int sx = 0; sx < k_grid; ++sx) {
          Rgba s = sample((px + (sx + 0.5) / k_grid) / size, (py + (sy + 0.5) / k_grid) / size);
          r += s.r * s.a;
          g += s.g * s.a;
          b += s.b * s.a;
          a += s.a;
        }
      }
      uint8_t* out = &pixels[(static_cast<size_t>(py) * size + px) * 4];
      auto byte = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
      out[0] = a > 0 ? byte(r / a) : 0;
      out[1] = a > 0 ? byte(g / a) : 0;
      out[2] = a > 0 ? byte(b / a) : 0;
      out[3] = byte(a / (k_grid * k_grid));
    }
  }
  return pixels;
}

std::vector<uint8_t> encode_png(int size, const std::vector<uint8_t>& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t bytes = 0;
  if (!png_image_write_to_memory(&image, nullptr, &bytes, 0, pixels.data(), 0, nullptr)) return {};
  std::vector<uint8_t> out(bytes);
  if (!png_image_write_to_memory(&image, out.data(), &bytes, 0, pixels.data(), 0, nullptr)) return {};
  out.resize(bytes);
  return out;
}

void put_le(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_be(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A Windows icon holding one PNG per size.
std::vector<uint8_t> encode_ico(const std::vector<std::pair<int, std::vector<uint8_t>>>& pngs) {
  std::vector<uint8_t> out;
  put_le(out, 0, 2);
  put_le(out, 1, 2);  // an icon, not a cursor
  put_le(out, static_cast<uint32_t>(pngs.size()), 2);
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(pngs.size());
  for (const auto& [size, png] : pngs) {
    out.push_back(static_cast<uint8_t>(size >= 256 ? 0 : size));  // 0 stands for 256
    out.push_back(static_cast<uint8_t>(size >= 256 ? 0 : size));
    out.push_back(0);  // no palette
    out.push_back(0);
    put_le(out, 1, 2);   // colour planes
    put_le(out, 32, 2);  // bits per pixel
    put_le(out, static_cast<uint32_t>(png.size()), 4);
    put_le(out, offset, 4);
    offset += static_cast<uint32_t>(png.size());
  }
  for (const auto& entry : pngs) out.insert(out.end(), entry.second.begin(), entry.second.end());
  return out;
}

// An Apple icon family holding PNG members under their four-letter types.
std::vector<uint8_t> encode_icns(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& members) {
  std::vector<uint8_t> body;
  for (const auto& [type, png] : members) {
    body.insert(body.end(), type.begin(), type.end());
    put_be(body, static_cast<uint32_t>(png.size() + 8));
    body.insert(body.end(), png.begin(), png.end());
  }
  std::vector<uint8_t> out = {'i', 'c', 'n', 's'};
  put_be(out, static_cast<uint32_t>(body.size() + 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool write(const stdfs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes.size() > 0 && file.good();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: lumivara-draw-icons DIR\n", stderr);
    return 2;
  }
  stdfs::path dir = argv[1];
  std::error_code ec;
  stdfs::create_directories(dir, ec);

  std::vector<std::pair<int, std::vector<uint8_t>>> pngs;
  for (int size : {16, 32, 48, 64, 128, 256, 512}) pngs.emplace_back(size, encode_png(size, draw(size)));
  auto png_of = [&](int size) {
    for (const auto& [s, png] : pngs)
      if (s == size) return png;
    return std::vector<uint8_t>();
  };

  bool ok = write(dir / "32x32.png", png_of(32)) && write(dir / "128x128.png", png_of(128)) &&
            write(dir / "128x128@2x.png", png_of(256)) &&
            write(dir / "icon.ico", encode_ico({{16, png_of(16)}, {32, png_of(32)}, {48, png_of(48)}, {256, png_of(256)}})) &&
            write(dir / "icon.icns", encode_icns({{"ic11", png_of(32)},
                                                  {"ic12", png_of(64)},
                                                  {"ic07", png_of(128)},
                                                  {"ic13", png_of(256)},
                                                  {"ic08", png_of(256)},
                                                  {"ic09", png_of(512)},
                                                  {"ic14", png_of(512)}})) &&
            write(dir / "32x32.rgba", draw(32));
  if (!ok) {
    std::fprintf(stderr, "lumivara-draw-icons: cannot write the icons into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
