// The session client's attachment download: the body streams from libcurl (on the blocking
// pool) through the decryption into a temporary file beside the destination, which is renamed
// over the destination once everything arrived and the tag checked.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "rt/blocking.hpp"
#include "tessarin_data/http.hpp"
#include "tessarin_proto/engine/upload.hpp"
#include "tessarin_session/session/client.hpp"

namespace tessarin_session::session {
namespace {

using namespace std::chrono_literals;

// Written data is handed to the disk in steps of this size while the body still arrives, so
// that the sync before the rename waits only for the last step.
constexpr off_t kWritebackStep = 4 << 20;
using tessarin_proto::engine::upload::MediaDecryptor;

constexpr std::string_view kAesgcmScheme = "aesgcm://";

base::Error errno_error(std::string_view what) {
  return base::Error(std::string(what) + ": " + std::strerror(errno));
}

// The temporary file that becomes the attachment.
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
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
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
  // The write failure, to tell it from the decryption's in the message.
  std::optional<base::Error> write_error;
};

}  // namespace

rt::Task<base::Result<std::string>> Client::download_attachment(std::string url,
                                                                std::string destination) const {
  auto client = tessarin_data::http::Client::build({.timeout = 300s});
  if (!client) co_return std::move(client.error()).context("build HTTP client");

  std::string https_url = url;
  auto state = std::make_shared<DownloadState>();
  if (url.size() >= kAesgcmScheme.size() && url.starts_with(kAesgcmScheme)) {
    auto parsed = tessarin_proto::engine::upload::parse_aesgcm_url(url);
    if (!parsed) co_return std::move(parsed.error());
    auto decryptor = MediaDecryptor::start(parsed->key, parsed->iv);
    if (!decryptor) co_return std::move(decryptor.error());
    state->decryptor.emplace(std::move(*decryptor));
    https_url = std::move(parsed->https_url);
  }
  const std::filesystem::path target(destination);
  const std::string write_context = "write attachment " + destination;

  auto creating = rt::spawn_blocking([state, target]() -> base::Result<void> {
    auto file = PartFile::create(target);
    if (!file) return std::move(file.error());
    state->file.emplace(std::move(*file));
    return base::ok();
  });
  if (auto created = co_await std::move(creating); !created) {
    co_return std::move(created.error()).context(write_context);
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
  auto getting = client->get(https_url, std::move(sink));
  auto got = co_await std::move(getting);

  auto finishing = rt::spawn_blocking(
      [state, target, got = std::move(got), https_url, write_context]() -> base::Result<void> {
        using Stage = tessarin_data::http::GetError::Stage;
        if (!got) {
          state->file->discard();
          switch (got.error().stage) {
            case Stage::Request:
              return base::Error(got.error().error).context("download " + https_url);
            case Stage::Body:
              return base::Error(got.error().error).context("read body from " + https_url);
            case Stage::Sink:
              if (state->write_error) return base::Error(got.error().error).context(write_context);
              return got.error().error;
          }
        }
        if (state->decryptor) {
          if (auto checked = state->decryptor->finish(); !checked) {
            state->file->discard();
            return checked;
          }
        }
        if (auto committed = state->file->commit(target); !committed) {
          state->file->discard();
          return std::move(committed.error()).context(write_context);
        }
        return base::ok();
      });
  if (auto finished = co_await std::move(finishing); !finished) {
    co_return std::move(finished.error());
  }
  co_return destination;
}

}  // namespace tessarin_session::session
