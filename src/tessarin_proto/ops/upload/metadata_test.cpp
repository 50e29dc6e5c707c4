/*
 * Runs media_metadata over a table of file contents and content types and checks the hash, the
 * dimensions and the thumbnail it reports. The inputs are made in memory: encoded_image has Qt
 * encode a real picture, while png_header_only builds a PNG by hand where a size is to be claimed
 * without its pixels. Each thumbnail is decoded again, so that its real size is compared and not
 * only the reported one. The log checks at the end rely on the table having run the failing cases
 * first.
 */
#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/log_capture.hpp"
#include "tessarin_proto/ops/upload.hpp"

namespace {
namespace metadata_test {

namespace upload = tessarin_proto::ops::upload;
using Bytes = std::vector<std::uint8_t>;

Bytes encoded_image(int width, int height, const char* format) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format));
  return Bytes(data.begin(), data.end());
}

// The CRC-32 that PNG uses, one bit at a time, over the bytes from `from` to the end.
std::uint32_t crc32_of(const Bytes& bytes, std::size_t from) {
  std::uint32_t crc = 0xffffffff;
  for (std::size_t i = from; i < bytes.size(); ++i) {
    crc ^= bytes[i];
    // `0 - (crc & 1)` is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only for a set bit.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// Most significant byte first, as PNG stores its integers: 5000 (0x1388) becomes 00 00 13 88.
void put_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_png_chunk(Bytes& out, std::string_view type, const Bytes& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  // Taken after the length is written, because a chunk's CRC covers its type and data but not its
  // length.
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put_u32(out, crc32_of(out, start));
}

// A PNG that is only its header and an empty data chunk: it claims a size without the pixels to
// fill it.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  put_u32(header, width);
  put_u32(header, height);
  // Bit depth 8 and colour type 2 (RGB), then the compression, filter and interlace methods, all
  // 0.
  header.insert(header.end(), {8, 2, 0, 0, 0});
  put_png_chunk(out, "IHDR", header);
  put_png_chunk(out, "IDAT", {});
  put_png_chunk(out, "IEND", {});
  return out;
}

TEST(MediaMetadata, HashAlwaysThumbnailOnlyForImagesWithinTheLimits) {
  struct MetadataCase {
    const char* what;
    Bytes bytes;
    std::string type;
    std::optional<std::uint32_t> width, height, thumb_width, thumb_height;
    bool thumbnail;
  };
  // Thumbnail sizes follow from 32 / longer side: 640x480 scales by 0.05 to 32x24, and 100x10 by
  // 0.32, where 3.2 rounds to 3. The factor is capped at 1, so 5x9 stays 5x9. 5000x5000 has sides
  // within 8192 but 25,000,000 pixels, over the 16,000,000 allowed. Both oversized images still
  // report their dimensions, which are set before the limits are checked.
  const MetadataCase cases[] = {
      {"pdf", Bytes{'%', 'P', 'D', 'F'}, "application/pdf", {}, {}, {}, {}, false},
      {"4:3 png", encoded_image(640, 480, "PNG"), "image/png", 640, 480, 32, 24, true},
      {"wide jpeg", encoded_image(100, 10, "JPEG"), "image/jpeg", 100, 10, 32, 3, true},
      {"small image keeps its size", encoded_image(5, 9, "PNG"), "image/png", 5, 9, 5, 9, true},
      {"png bytes announced as something else",
       encoded_image(4, 4, "PNG"),
       "video/mp4",
       {},
       {},
       {},
       {},
       false},
      {"not an image", Bytes{'n', 'o', 'p', 'e'}, "image/png", {}, {}, {}, {}, false},
      {"too wide", encoded_image(8193, 1, "PNG"), "image/png", 8193, 1, {}, {}, false},
      {"too many pixels", png_header_only(5000, 5000), "image/png", 5000, 5000, {}, {}, false},
  };
  for (const auto& c : cases) {
    const auto metadata = upload::media_metadata(c.bytes, c.type);
    // Must hold before the hash is dereferenced below.
    ASSERT_TRUE(metadata.sha256) << c.what;
    EXPECT_EQ(base::base64::decode(*metadata.sha256)->size(), 32u) << c.what;
    EXPECT_EQ(metadata.image_width, c.width) << c.what;
    EXPECT_EQ(metadata.image_height, c.height) << c.what;
    EXPECT_EQ(metadata.thumb_width, c.thumb_width) << c.what;
    EXPECT_EQ(metadata.thumb_height, c.thumb_height) << c.what;
    EXPECT_EQ(metadata.thumbnail_uri.has_value(), c.thumbnail) << c.what;
    if (!metadata.thumbnail_uri) continue;
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(metadata.thumbnail_uri->starts_with(prefix)) << c.what;
    const auto png = base::base64::decode(metadata.thumbnail_uri->substr(prefix.size())).value();
    const QImage thumb = QImage::fromData(reinterpret_cast<const uchar*>(png.data()),
                                          static_cast<int>(png.size()), "PNG");
    EXPECT_EQ(thumb.width(), static_cast<int>(*c.thumb_width)) << c.what;
    EXPECT_EQ(thumb.height(), static_cast<int>(*c.thumb_height)) << c.what;
  }
  // The same bytes give the same hash: SHA-256 of "abc".
  EXPECT_EQ(upload::media_metadata(Bytes{'a', 'b', 'c'}, "").sha256,
            "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  // The "not an image" case logs both messages, since a size that can't be read also rules out the
  // thumbnail.
  EXPECT_TRUE(base::log::LogCapture::instance().contains("image dimensions probe failed: "));
  EXPECT_TRUE(base::log::LogCapture::instance().contains("image decode for thumbnail failed: "));
}

}  // namespace metadata_test
}  // namespace
