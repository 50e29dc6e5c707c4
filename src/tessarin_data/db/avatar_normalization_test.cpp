/*
 * Checks the centring of avatar pictures from PNG bytes to PNG bytes, and the pixel move beneath
 * it on its own. Two helpers carry the data: one draws a transparent canvas with a few red pixels
 * and encodes it, the other decodes a result and lists what is left on it, so a case is just
 * pixels before and pixels after. Refused input is told by its error message, and the pixel move
 * is also run directly on pictures it must leave unchanged.
 */
#include "tessarin_data/db/avatar_normalization.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <string>
#include <tuple>
#include <vector>

namespace tessarin_data::db::avatar_normalization {
namespace {
namespace avatar_normalization_test {

using Bytes = std::vector<unsigned char>;
// A pixel that is not fully transparent: column, row, alpha.
using Pixel = std::tuple<int, int, int>;

// A PNG of the size, transparent but for the pixels given (red, with their alpha).
Bytes png_with(int width, int height, const std::vector<Pixel>& pixels) {
  QImage image(width, height, QImage::Format_RGBA8888);
  // A new QImage has undefined pixels, so without the fill stray ones could widen the visible box.
  image.fill(Qt::transparent);
  for (const auto& [x, y, alpha] : pixels) image.setPixelColor(x, y, QColor(255, 0, 0, alpha));
  QByteArray png;
  QBuffer out(&png);
  out.open(QIODevice::WriteOnly);
  image.save(&out, "PNG");
  return Bytes(png.begin(), png.end());
}

// The pixels of a PNG that are not fully transparent, row by row.
std::vector<Pixel> visible_in(const Bytes& png, QSize* size = nullptr) {
  QImage image;
  image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG");
  if (size) *size = image.size();
  image = image.convertToFormat(QImage::Format_RGBA8888);
  std::vector<Pixel> found;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor color = image.pixelColor(x, y);
      // Columns run inside rows and the result is compared as an ordered list, so the expected
      // pixels of a case must be listed by row and then by column.
      if (color.alpha() != 0) found.emplace_back(x, y, color.alpha());
    }
  }
  return found;
}

// A box that cannot sit exactly in the middle goes to the later pixel: one pixel on a canvas 4
// wide would belong at 1.5 and is expected at 2. With 3 columns the middle is exact, at 1.
TEST(CenteredAvatarPng, MovesTheVisibleBoxToTheMiddleOfTheCanvas) {
  struct CentringCase {
    const char* what;
    int width;
    int height;
    std::vector<Pixel> before;
    std::vector<Pixel> after;
  };
  const std::vector<CentringCase> cases = {
      {"corner pixel, shift 2 on both axes", 4, 4, {{0, 0, 255}}, {{2, 2, 255}}},
      {"centred box stays",
       4,
       4,
       {{1, 1, 255}, {2, 1, 255}, {1, 2, 255}, {2, 2, 255}},
       {{1, 1, 255}, {2, 1, 255}, {1, 2, 255}, {2, 2, 255}}},
      {"left pixel of three", 3, 1, {{0, 0, 255}}, {{1, 0, 255}}},
      {"middle pixel of three", 3, 1, {{1, 0, 255}}, {{1, 0, 255}}},
      {"alpha 15 is not visible", 4, 4, {{0, 0, 15}}, {{0, 0, 15}}},
      {"alpha 16 is visible", 4, 4, {{0, 0, 16}}, {{2, 2, 16}}},
      // The box is column 0 alone (shift 2): the faint pixel in column 1 moves along, the one in
      // column 4 would leave the canvas and is dropped.
      {"faint pixels move along or drop",
       5,
       1,
       {{0, 0, 200}, {1, 0, 8}, {4, 0, 8}},
       {{2, 0, 200}, {3, 0, 8}}},
      {"bottom-right pixel moves up and left", 5, 3, {{4, 2, 255}}, {{2, 1, 255}}},
  };
  for (const CentringCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto centred = centered_avatar_png(png_with(c.width, c.height, c.before));
    ASSERT_TRUE(centred) << centred.error().to_string();
    QSize size;
    EXPECT_EQ(visible_in(*centred, &size), c.after);
    EXPECT_EQ(size, QSize(c.width, c.height));
  }
}

TEST(CenteredAvatarPng, RefusesWhatIsNoRasterImageOfAllowedSize) {
  const std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'><rect width='1' "
      "height='1'/></svg>";
  // One side over the limit is enough: 5000 by 10 and 1 by 4097 are both refused, the second for a
  // single row too many.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"wider than 4096", png_with(5000, 10, {{0, 0, 255}})},
      {"taller than 4096", png_with(1, 4097, {})},
      {"svg", Bytes(svg.begin(), svg.end())},
      {"no image", Bytes{'h', 'e', 'l', 'l', 'o'}},
      {"empty", Bytes{}},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    auto centred = centered_avatar_png(bytes);
    ASSERT_FALSE(centred);
    EXPECT_EQ(centred.error().message(), "decode avatar image");
  }
  // The largest allowed canvas decodes.
  EXPECT_TRUE(centered_avatar_png(png_with(4096, 1, {{0, 0, 255}})));
}

TEST(CenterVisiblePixels, LeavesEmptyAndInvisibleImagesAlone) {
  RgbaImage empty;
  center_visible_pixels(empty);
  EXPECT_TRUE(empty.pixels.empty());
  // The first pixel has alpha 15, one below the limit, so there is no box to centre; its colour
  // bytes must stay as well.
  RgbaImage faint{.width = 2, .height = 1, .pixels = {9, 9, 9, 15, 0, 0, 0, 0}};
  center_visible_pixels(faint);
  EXPECT_EQ(faint.pixels, (std::vector<unsigned char>{9, 9, 9, 15, 0, 0, 0, 0}));
}

}  // namespace avatar_normalization_test
}  // namespace
}  // namespace tessarin_data::db::avatar_normalization
