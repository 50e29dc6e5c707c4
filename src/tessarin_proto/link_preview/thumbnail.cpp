// The thumbnail of a link preview: QImage stays inside this file.

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include "tessarin_proto/link_preview.hpp"

namespace tessarin_proto::link_preview {

namespace {

constexpr int kMaxSide = 8192;
// Applies besides the side limit: 4000x4000 is exactly allowed, while 8192x8192 passes on its
// sides but has over 67 million pixels.
constexpr long long kMaxPixels = 16'000'000;
constexpr int kThumbnailSide = 256;

}  // namespace

base::Result<std::string> normalize_thumbnail(std::string_view bytes) {
  // fromRawData does not copy, so the caller's bytes must stay valid until the image has been
  // read.
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<int>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // The size from the header, before anything is decoded.
  const QSize size = reader.size();
  if (!size.isValid()) return base::fail("unknown image format");
  if (size.width() > kMaxSide || size.height() > kMaxSide ||
      static_cast<long long>(size.width()) * size.height() > kMaxPixels) {
    return base::fail("image exceeds the size limits");
  }
  // A valid header does not promise valid pixels; damaged data shows up only here, as a null
  // image.
  QImage image = reader.read();
  if (image.isNull())
    return base::fail("image does not decode: " + reader.errorString().toStdString());
  // Only shrinks. The longer side becomes 256 and the other follows: 4000x1000 gives 256x64.
  if (image.width() > kThumbnailSide || image.height() > kThumbnailSide) {
    image =
        image.scaled(kThumbnailSide, kThumbnailSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  // JPEG has no alpha channel, so the pixels are reduced to plain RGB before encoding.
  image = image.convertToFormat(QImage::Format_RGB888);
  QByteArray jpeg;
  QBuffer out(&jpeg);
  out.open(QIODevice::WriteOnly);
  if (!image.save(&out, "JPEG", 85)) return base::fail("JPEG encoding failed");
  return std::string(jpeg.constData(), static_cast<std::size_t>(jpeg.size()));
}

}  // namespace tessarin_proto::link_preview
