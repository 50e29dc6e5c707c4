/*
 * Turns stored avatar bytes into a PNG whose visible part sits in the middle of the canvas, and
 * holds the process-wide queue that centring jobs are sent to. Decoding runs from format check
 * through size check and pixel shift to PNG encoding, and each failing step returns an error with
 * its context. Jobs are accepted only after a sender has been set, and a separate signal lets its
 * owner know when to start. Files are published by renaming a finished temporary, and URL lookups
 * prefer a centred copy once it exists.
 */
#include "tessarin_data/db/avatar_normalization.hpp"

#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/utf8.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/avatar_detail.hpp"

namespace tessarin_data::db::avatar_normalization {
namespace {

namespace fs = std::filesystem;

// At this limit one RGBA buffer takes 4096 * 4096 * 4 bytes, or 64 MiB. The error text in
// centered_avatar_png() spells the number out and has to change with it.
constexpr int kMaxAvatarSide = 4096;
// A pixel counts towards the visible box from this alpha on; fainter ones only move along.
constexpr unsigned char kVisibleAlpha = 16;

// Makes the names of temporary files unique within the process.
std::atomic<std::uint64_t> CACHE_TEMP_ID{0};

// The set-once cells of the queue and its start signal.
struct NormalizationCells {
  // Guards both optionals below; the functions that use them hold it throughout.
  std::mutex lock;
  std::optional<JobSender> queue;
  std::optional<rt::Notify> ready;
};

// Built on first use, which the language makes thread-safe, so callers need no set-up step.
NormalizationCells& normalization_cells() {
  static NormalizationCells cells;
  return cells;
}

// Raster formats only: a vector image (SVG) would be rendered by a plugin of its own, at a size
// it chooses, from text that may pull in other files.
bool is_raster_avatar_format(const QByteArray& format) {
  // Compared exactly with the lower-case names Qt reports; a format not listed here is refused.
  static constexpr std::array<const char*, 12> kRaster = {
      "png", "jpeg", "jpg", "gif", "webp", "bmp", "tiff", "tif", "ico", "pbm", "pgm", "ppm"};
  for (const char* name : kRaster) {
    if (format == name) return true;
  }
  return false;
}

// Half away from zero: 3 gives 2, -3 gives -2, 1 gives 1.
std::int64_t half_away_from_zero(std::int64_t d) {
  // Integer division drops the fraction towards zero, so one is added first; negatives are
  // mirrored to round the same way.
  return d >= 0 ? (d + 1) / 2 : -((-d + 1) / 2);
}

// The shift along one axis that centres [low, high] in [0, size - 1], kept inside the canvas.
std::int64_t centring_shift(std::int64_t size, std::int64_t low, std::int64_t high) {
  // With size 10 and a box from 0 to 4 the difference is 9 - 4 = 5, so the shift is 3 and the box
  // ends up at 3 to 7.
  const std::int64_t shift = half_away_from_zero((size - 1) - (low + high));
  if (shift < -low) return -low;
  if (shift > size - 1 - high) return size - 1 - high;
  return shift;
}

}  // namespace

// The first sender stays for the life of the process; later calls get none and their sender is
// dropped. The result is the signal that release_avatar_normalization() notifies.
std::optional<rt::Notify> set_queue_sender(JobSender sender) {
  NormalizationCells& cells = normalization_cells();
  std::lock_guard guard(cells.lock);
  if (cells.queue) return std::nullopt;
  cells.queue.emplace(std::move(sender));
  rt::Notify signal;
  if (!cells.ready) cells.ready.emplace(signal);
  return signal;
}

void enqueue_avatar_normalization(AvatarNormalizationJob job) {
  NormalizationCells& cells = normalization_cells();
  std::lock_guard guard(cells.lock);
  // Without a queue the job is dropped, and a failed send is ignored. Neither loses the image: the
  // next cache write finds no centred copy and no marker and makes the job again.
  if (cells.queue) (void)cells.queue->send(std::move(job));
}

void release_avatar_normalization() {
  NormalizationCells& cells = normalization_cells();
  std::lock_guard guard(cells.lock);
  // Before a sender is set there is no signal, and the call is not remembered.
  if (cells.ready) cells.ready->notify_one();
}

rt::Task<base::Result<std::optional<std::vector<unsigned char>>>> load_avatar_blob(
    std::string hash) {
  // Takes no pool from the caller but opens one itself, so a failure to open comes back as this
  // call's error.
  auto opening = open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  co_return co_await pool->run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::vector<unsigned char>>> {
        return sql::first(
            db, "SELECT data FROM avatars WHERE hash = ?1",
            [](SQLite::Statement& row) { return avatar::detail::blob_of(row, 0); }, hash);
      });
}

// Works in two passes: find the box around the visible pixels, then copy everything not fully
// transparent by one common shift. The canvas keeps its size. Expects four bytes per pixel, row
// after row without gaps.
void center_visible_pixels(RgbaImage& image) {
  const std::int64_t width = image.width;
  const std::int64_t height = image.height;
  if (width == 0 || height == 0) return;
  const auto alpha_at = [&](std::int64_t x, std::int64_t y) {
    return image.pixels[static_cast<std::size_t>((y * width + x) * 4 + 3)];
  };
  // Starts as an inside-out box, so the first visible pixel sets all four edges. If x1 is still -1
  // after the scan, nothing was visible and the image stays as it is.
  std::int64_t x0 = width, x1 = -1, y0 = height, y1 = -1;
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      if (alpha_at(x, y) < kVisibleAlpha) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return;
  const std::int64_t sx = centring_shift(width, x0, x1);
  const std::int64_t sy = centring_shift(height, y0, y1);
  if (sx == 0 && sy == 0) return;
  // A separate, fully transparent buffer: shifting in place would overwrite pixels that have not
  // been read yet.
  std::vector<unsigned char> moved(image.pixels.size(), 0);
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      if (alpha_at(x, y) == 0) continue;
      const std::int64_t tx = x + sx;
      const std::int64_t ty = y + sy;
      // The shift keeps the visible box on the canvas, but fainter pixels outside the box can fall
      // off the edge and are dropped.
      if (tx < 0 || tx >= width || ty < 0 || ty >= height) continue;
      const auto from = static_cast<std::size_t>((y * width + x) * 4);
      const auto to = static_cast<std::size_t>((ty * width + tx) * 4);
      std::copy_n(image.pixels.begin() + static_cast<std::ptrdiff_t>(from), 4,
                  moved.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
  image.pixels = std::move(moved);
}

base::Result<std::vector<unsigned char>> centered_avatar_png(std::span<const unsigned char> bytes) {
  // Wraps the caller's bytes without copying them, so they have to stay alive until decoding is
  // done.
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) {
    return base::fail(buffer.errorString().toStdString()).context("detect avatar image format");
  }
  // The format comes from the content, not from a declared type, and the reader below is held to
  // it.
  const QByteArray format = QImageReader::imageFormat(&buffer);
  if (!is_raster_avatar_format(format)) {
    return base::fail("the bytes are no raster image").context("decode avatar image");
  }
  QImageReader reader(&buffer, format);
  // The size from the header, so that an oversized image is never decoded.
  const QSize size = reader.size();
  if (!size.isValid()) {
    return base::fail("unreadable image header").context("decode avatar image");
  }
  if (size.width() > kMaxAvatarSide || size.height() > kMaxAvatarSide) {
    return base::fail("image of " + std::to_string(size.width()) + "x" +
                      std::to_string(size.height()) + " pixels exceeds 4096x4096")
        .context("decode avatar image");
  }
  const QImage decoded = reader.read();
  if (decoded.isNull()) {
    return base::fail(reader.errorString().toStdString()).context("decode avatar image");
  }
  // This format stores R, G, B, A in that byte order on every platform, which puts alpha at offset
  // 3 as center_visible_pixels() expects.
  const QImage rgba = decoded.convertToFormat(QImage::Format_RGBA8888);
  RgbaImage image{.width = static_cast<std::uint32_t>(rgba.width()),
                  .height = static_cast<std::uint32_t>(rgba.height())};
  const auto row_bytes = static_cast<std::size_t>(rgba.width()) * 4;
  image.pixels.resize(row_bytes * image.height);
  // Copied through the scan lines, so the packed buffer does not depend on how QImage lays out its
  // rows.
  for (int y = 0; y < rgba.height(); ++y) {
    std::copy_n(rgba.constScanLine(y), row_bytes,
                image.pixels.begin() + static_cast<std::ptrdiff_t>(row_bytes * y));
  }
  center_visible_pixels(image);
  QImage centred(static_cast<int>(image.width), static_cast<int>(image.height),
                 QImage::Format_RGBA8888);
  for (int y = 0; y < centred.height(); ++y) {
    std::copy_n(image.pixels.begin() + static_cast<std::ptrdiff_t>(row_bytes * y), row_bytes,
                centred.scanLine(y));
  }
  QByteArray png;
  QBuffer out(&png);
  if (!out.open(QIODevice::WriteOnly) || !centred.save(&out, "PNG")) {
    return base::fail("PNG encoder failed").context("encode centered avatar PNG");
  }
  const auto* encoded = reinterpret_cast<const unsigned char*>(png.constData());
  return std::vector<unsigned char>(encoded, encoded + png.size());
}

// Readers of the path see either no file or a complete one, because the bytes go to a temporary
// that is renamed when finished.
base::Result<void> atomic_write(const fs::path& path, std::span<const unsigned char> bytes) {
  const std::uint64_t id = CACHE_TEMP_ID.fetch_add(1);
  fs::path temporary = path;
  // "ab.png" becomes something like "ab.tmp-412-0". The process id keeps processes apart and the
  // counter keeps threads apart; staying in the same directory keeps the rename within one file
  // system.
  temporary.replace_extension("tmp-" + std::to_string(::getpid()) + "-" + std::to_string(id));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check has to come after it to notice a write that fails
    // late, such as on a full disk.
    out.close();
    if (!out) {
      return base::fail("cannot write " + temporary.string())
          .context("write temporary avatar cache file");
    }
  }
  std::error_code renamed;
  fs::rename(temporary, path, renamed);
  if (!renamed) return base::ok();
  std::error_code ignored;
  fs::remove(temporary, ignored);
  // A failed rename still counts as success when the path exists, since another writer may have
  // published the file.
  if (fs::exists(path, ignored)) return base::ok();
  return base::fail(renamed.message()).context("publish avatar cache file");
}

// Maps ".../original/ab.jpg" to ".../centered-v1/ab.png" if that file exists. Any URL that does
// not fit the layout comes back unchanged, so this can be called on every URL.
std::string preferred_avatar_url(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (!url.starts_with(kScheme)) return std::string(url);
  const fs::path original(url.substr(kScheme.size()));
  const fs::path original_dir = original.parent_path();
  // A URL that ends in "original/" has the right parent but names no file.
  if (original_dir.filename() != "original" || !original.has_filename()) return std::string(url);
  const std::string stem = original.stem().string();
  if (!base::is_valid_utf8(stem)) return std::string(url);
  const fs::path account_dir = original_dir.parent_path();
  if (account_dir.empty()) return std::string(url);
  const fs::path centred = account_dir / "centered-v1" / (stem + ".png");
  std::error_code missing;
  if (!fs::exists(centred, missing)) return std::string(url);
  return std::string(kScheme) + centred.string();
}

}  // namespace tessarin_data::db::avatar_normalization
