// The body streams from libcurl (on the blocking pool) through the decryption into the
// temporary file, which is renamed over the destination once everything arrived and the tag
// checked.

#include "tessarin_session/session/file_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "rt/blocking.hpp"

namespace tessarin_session::session {
namespace {

using tessarin_proto::engine::upload::MediaDecryptor;
using Stage = FileDownloadError::Stage;

// Written data is handed to the disk in steps of this size while the body still arrives, so
// that the sync before the rename waits only for the last step.
constexpr off_t kWritebackStep = 4 << 20;

base::Error errno_error(std::string_view what) {
  return base::Error(std::string(what) + ": " + std::strerror(errno));
}

// The temporary file that becomes the download.
class PartFile {
 public:
  static base::Result<PartFile> create(const std::filesystem::path& destination) {
    std::string name =
        (destination.parent_path() / ("." + destination.filename().string() + ".part-XXXXXX"))
            .string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno_error("create temporary file");
    return PartFile(fd, std::move(name));
  }
  PartFile(PartFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        path_(std::move(other.path_)),
        written_(other.written_),
        handed_over_(other.handed_over_) {}
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile() { discard(); }

  base::Result<void> write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return errno_error("write");
      }
      bytes = bytes.subspan(static_cast<std::size_t>(written));
      written_ += written;
    }
    if (written_ - handed_over_ >= kWritebackStep) {
      // Only starts the writeback; a failure shows again in the final sync.
      (void)::sync_file_range(fd_, handed_over_, written_ - handed_over_, SYNC_FILE_RANGE_WRITE);
      handed_over_ = written_;
    }
    return base::ok();
  }

  // Replaces the destination with the written file.
  base::Result<void> commit(const std::filesystem::path& destination) {
    if (::fsync(fd_) != 0) return errno_error("sync");
    ::close(std::exchange(fd_, -1));
    if (::rename(path_.c_str(), destination.c_str()) != 0) return errno_error("rename");
    path_.clear();
    return base::ok();
  }

  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

  std::uint64_t written() const { return static_cast<std::uint64_t>(written_); }

 private:
  PartFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  off_t written_ = 0;
  off_t handed_over_ = 0;
};

// Everything the sink of one download touches; it lives on the blocking worker's side.
struct DownloadState {
  std::optional<PartFile> file;
  std::optional<MediaDecryptor> decryptor;
  std::vector<std::uint8_t> plain;
  // The write failure, to tell it from the decryption's.
  std::optional<base::Error> write_error;
};

FileDownloadError failed_at(Stage stage, base::Error error) {
  return FileDownloadError{.stage = stage, .error = std::move(error)};
}

}  // namespace

rt::Task<std::expected<std::uint64_t, FileDownloadError>> download_to_file(
    tessarin_data::http::Client client, std::string url, std::filesystem::path destination,
    std::optional<MediaDecryptor> decryptor) {
  auto state = std::make_shared<DownloadState>();
  state->decryptor = std::move(decryptor);

  auto creating = rt::spawn_blocking([state, destination]() -> base::Result<void> {
    auto file = PartFile::create(destination);
    if (!file) return std::move(file.error());
    state->file.emplace(std::move(*file));
    return base::ok();
  });
  if (auto created = co_await std::move(creating); !created) {
    co_return std::unexpected(failed_at(Stage::Create, std::move(created.error())));
  }

  tessarin_data::http::BodySink sink =
      [state](std::span<const std::uint8_t> piece) -> base::Result<void> {
    std::span<const std::uint8_t> out = piece;
    if (state->decryptor) {
      state->plain.clear();
      if (auto decrypted = state->decryptor->update(piece, state->plain); !decrypted) {
        return decrypted;
      }
      out = state->plain;
    }
    auto written = state->file->write(out);
    if (!written) state->write_error = written.error();
    return written;
  };
  auto getting = client.get(std::move(url), std::move(sink));
  auto got = co_await std::move(getting);

  auto finishing = rt::spawn_blocking(
      [state, destination,
       got = std::move(got)]() -> std::expected<std::uint64_t, FileDownloadError> {
        using GetStage = tessarin_data::http::GetError::Stage;
        if (!got) {
          state->file->discard();
          switch (got.error().stage) {
            case GetStage::Request:
              return std::unexpected(failed_at(Stage::Request, got.error().error));
            case GetStage::Body:
              return std::unexpected(failed_at(Stage::Body, got.error().error));
            case GetStage::Sink:
              return std::unexpected(
                  failed_at(state->write_error ? Stage::Write : Stage::Decrypt, got.error().error));
          }
        }
        if (state->decryptor) {
          if (auto checked = state->decryptor->finish(); !checked) {
            state->file->discard();
            return std::unexpected(failed_at(Stage::Decrypt, std::move(checked.error())));
          }
        }
        const std::uint64_t written = state->file->written();
        if (auto committed = state->file->commit(destination); !committed) {
          state->file->discard();
          return std::unexpected(failed_at(Stage::Write, std::move(committed.error())));
        }
        return written;
      });
  co_return co_await std::move(finishing);
}

}  // namespace tessarin_session::session
