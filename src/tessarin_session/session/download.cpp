// The session client's attachment download: an "aesgcm://" address becomes its https address
// and a decryptor, and the body streams through download_to_file.

#include <utility>

#include "tessarin_data/http.hpp"
#include "tessarin_proto/engine/upload.hpp"
#include "tessarin_session/session/client.hpp"
#include "tessarin_session/session/file_download.hpp"

namespace tessarin_session::session {
namespace {

using namespace std::chrono_literals;
using tessarin_proto::engine::upload::MediaDecryptor;

// An address with any other scheme is passed on unchanged and its body is stored without
// decryption.
constexpr std::string_view kAesgcmScheme = "aesgcm://";

}  // namespace

// Gives back `destination` on success; on failure the error says which step stopped, in words
// chosen by the stage.
rt::Task<base::Result<std::string>> Client::download_attachment(std::string url,
                                                                std::string destination) const {
  auto client = tessarin_data::http::Client::build({.timeout = 300s});
  if (!client) co_return std::move(client.error()).context("build HTTP client");

  std::string https_url = url;
  std::optional<MediaDecryptor> decryptor;
  if (url.size() >= kAesgcmScheme.size() && url.starts_with(kAesgcmScheme)) {
    auto parsed = tessarin_proto::engine::upload::parse_aesgcm_url(url);
    if (!parsed) co_return std::move(parsed.error());
    // Started before the request, so an unusable key or iv fails before anything is fetched.
    auto started = MediaDecryptor::start(parsed->key, parsed->iv);
    if (!started) co_return std::move(started.error());
    decryptor.emplace(std::move(*started));
    https_url = std::move(parsed->https_url);
  }

  // The address and the destination are copied, not moved, because the error messages below still
  // need them.
  auto downloading =
      download_to_file(std::move(*client), https_url, destination, std::move(decryptor));
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) {
    using Stage = FileDownloadError::Stage;
    // Moves only the error out; the stage beside it stays readable for the switch.
    base::Error error = std::move(downloaded.error().error);
    switch (downloaded.error().stage) {
      case Stage::Request:
        co_return std::move(error).context("download " + https_url);
      case Stage::Body:
        co_return std::move(error).context("read body from " + https_url);
      // Making the temporary file and writing it are one failure to the caller.
      case Stage::Create:
      case Stage::Write:
        co_return std::move(error).context("write attachment " + destination);
      case Stage::Decrypt:
        // The decryptor's error goes out without added context.
        co_return std::move(error);
    }
  }
  co_return destination;
}

}  // namespace tessarin_session::session
