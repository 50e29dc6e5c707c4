#pragma once

// A GET streamed into a file: the body goes into a temporary file beside the destination (the
// destination's name with a leading dot and a ".part-" suffix), which replaces the destination
// only once the whole body arrived and, with a decryptor, its tag was checked. A failure leaves
// the destination as it was and nothing beside it. Part of tessarin_session::session.
//
//   auto client = tessarin_data::http::Client::build({.timeout = 120s});
//   auto getting = download_to_file(*client, url, destination, std::nullopt);
//   auto got = co_await std::move(getting);
//   if (!got && got.error().stage == FileDownloadError::Stage::Create) ...

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tessarin_data/http.hpp"
#include "tessarin_proto/engine/upload.hpp"

namespace tessarin_session::session {

// Where a file download stopped, so that each caller can name it in its own words.
struct FileDownloadError {
  enum class Stage {
    // The temporary file could not be made.
    Create,
    // No answer, an error status or a refused scheme.
    Request,
    // The answer broke off while its body was read.
    Body,
    // Writing, syncing or renaming the file failed.
    Write,
    // The decryptor refused the body or its tag.
    Decrypt,
  };
  Stage stage = Stage::Request;
  base::Error error;
};

// Fetches `url` with `client` into `destination` (whose folder must exist), decrypting on the
// way when a decryptor is given. Gives the number of bytes written to the file.
rt::Task<std::expected<std::uint64_t, FileDownloadError>> download_to_file(
    tessarin_data::http::Client client, std::string url, std::filesystem::path destination,
    std::optional<tessarin_proto::engine::upload::MediaDecryptor> decryptor);

}  // namespace tessarin_session::session
