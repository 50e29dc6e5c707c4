#pragma once

// Attachments made local: the download of a message's media into the content-addressed cache,
// and the display name of a contact card file. Module tessarin_app::media_download.
//
// A download streams into a temporary file beside its target, which becomes the target only once
// the whole body arrived (and, encrypted, its tag was checked): a failure leaves nothing, and a
// regular file at the target is always a complete one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tessarin_core/media_cache.hpp"

namespace tessarin_app::media_download {

// Where a download put the file and what it cost.
struct CachedMedia {
  // "file://" followed by the path.
  std::string file_url;
  // The bytes fetched; 0 when nothing was.
  std::uint64_t bytes = 0;
};

// The planned file when a regular file is there already (0 bytes); otherwise the folder made
// ("create remote media cache directory") and the URL fetched plain or encrypted.
rt::Task<base::Result<CachedMedia>> download_to_cache(
    tessarin_core::media_cache::MediaDownload plan);

// An http or https URL, with a 120 s limit. Errors: "build HTTP client", "download media from "
// + URL, "create media file " + path, "write media file " + path.
rt::Task<base::Result<CachedMedia>> fetch_plain(std::string url, std::filesystem::path target);

// An "aesgcm://" URL through the session, decrypted with its tag checked; the bytes are the
// file's size. Fails with "open the XMPP session for media download" without a session, else
// with the session download's errors.
rt::Task<base::Result<CachedMedia>> fetch_encrypted(std::string url, std::filesystem::path target);

// The display name of the vCard file at `path` (a leading "file://" is dropped); none when the
// file cannot be read, is no UTF-8 or names nobody. Reads the file: call it off the event loop.
std::optional<std::string> vcard_display_name(std::string_view path);

// vcard_display_name on the blocking pool; none also when the read fails there.
rt::Task<std::optional<std::string>> contact_card_name(std::string path);

// The vCard's FN, else the given and family names of its N, with folded lines joined and
// escapes resolved; none when neither has text.
std::optional<std::string> parsed_vcard_display_name(std::string_view text);

}  // namespace tessarin_app::media_download
