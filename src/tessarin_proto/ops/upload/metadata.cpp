// What an upload's bytes say about the file: its hash and, for images, dimensions and a tiny
// thumbnail. QImage stays inside this file.

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "tessarin_proto/ops/upload.hpp"

namespace tessarin_proto::ops::upload {
namespace {

// The limits of a decoded image: beyond them only the header is read.
constexpr int kMetadataMaxSide = 8192;
constexpr long long kMetadataMaxPixels = 16'000'000;
constexpr int kMetadataThumbnailSide = 32;

std::string base64_of_bytes(const void* data, std::size_t length) {
  return base::base64::encode(std::string_view(static_cast<const char*>(data), length));
}

// The largest size within 32 x 32 with the image's aspect ratio, each side rounded, at least 1.
QSize thumbnail_size(QSize image) {
  const double longer = std::max(image.width(), image.height());
  const double scale = std::min(1.0, kMetadataThumbnailSide / longer);
  return QSize(std::max(1, static_cast<int>(std::lround(image.width() * scale))),
               std::max(1, static_cast<int>(std::lround(image.height() * scale))));
}

}  // namespace

MediaMetadata media_metadata(std::span<const std::uint8_t> bytes, std::string_view content_type) {
  MediaMetadata metadata;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  metadata.sha256 = base64_of_bytes(digest, sizeof digest);
  if (!content_type.starts_with("image/")) return metadata;

  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  if (!size.isValid()) {
    const std::string why = reader.errorString().toStdString();
    base::log::debug(kUploadLogTarget, "image dimensions probe failed: {}", why);
    // Without a size the decoder could not be held to the limits.
    base::log::debug(kUploadLogTarget, "image decode for thumbnail failed: {}", why);
    return metadata;
  }
  metadata.image_width = static_cast<std::uint32_t>(size.width());
  metadata.image_height = static_cast<std::uint32_t>(size.height());
  if (size.width() > kMetadataMaxSide || size.height() > kMetadataMaxSide ||
      static_cast<long long>(size.width()) * size.height() > kMetadataMaxPixels) {
    base::log::debug(kUploadLogTarget,
                     "image decode for thumbnail failed: {}x{} exceeds the limits", size.width(),
                     size.height());
    return metadata;
  }
  const QImage image = reader.read();
  if (image.isNull()) {
    base::log::debug(kUploadLogTarget, "image decode for thumbnail failed: {}",
                     reader.errorString().toStdString());
    return metadata;
  }
  const QSize thumb = thumbnail_size(image.size());
  metadata.thumb_width = static_cast<std::uint32_t>(thumb.width());
  metadata.thumb_height = static_cast<std::uint32_t>(thumb.height());
  const QImage scaled = image.scaled(thumb, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QByteArray png;
  QBuffer out(&png);
  out.open(QIODevice::WriteOnly);
  if (!scaled.save(&out, "PNG")) {
    base::log::debug(kUploadLogTarget, "thumbnail encode failed: {}", "PNG encoding failed");
    return metadata;
  }
  metadata.thumbnail_uri = "data:image/png;base64," +
                           base64_of_bytes(png.constData(), static_cast<std::size_t>(png.size()));
  return metadata;
}

}  // namespace tessarin_proto::ops::upload
