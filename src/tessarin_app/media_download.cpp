/*
 * Fetches a message's media into the cache and reads display names out of vCard files. A download
 * first probes its target on the blocking pool; a hit ends there, otherwise the URL's kind selects
 * the plain HTTP client or the session's decrypting download. The name path reads a file, checks
 * that it is UTF-8, unfolds it into logical lines and looks for FN before N. File probes, size
 * queries and the card read of contact_card_name run through spawn_blocking to keep them off the
 * event loop.
 */
#include "tessarin_app/media_download.hpp"

#include <cctype>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "rt/blocking.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_session/session/client.hpp"
#include "tessarin_session/session/file_download.hpp"

namespace tessarin_app::media_download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessarin_core::models::MediaUrl;

// Whether the target is a cache hit; otherwise its folder is made. Only a regular file counts:
// anything else there (a folder, a link) is no finished download.
base::Result<bool> probe_cache_target(const fs::path& target) {
  std::error_code error;
  // symlink_status does not follow links, so a link to a regular file is no hit. A missing target
  // sets the error too, but that is ignored here and overwritten below.
  if (fs::is_regular_file(fs::symlink_status(target, error))) return true;
  // A bare file name has no parent, and there is no folder to make.
  if (target.has_parent_path()) {
    // A folder that exists already is no error, so only the error code is checked, not the
    // returned bool.
    fs::create_directories(target.parent_path(), error);
    if (error) return base::Error(error.message()).context("create remote media cache directory");
  }
  return false;
}

std::string_view trim_vcard_blank(std::string_view text) {
  // Taken as unsigned char because isspace is undefined for negative values, which UTF-8 bytes
  // have where char is signed.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The logical lines: CR LF and lone CR read as LF; a line that begins with a space or a tab
// continues the previous one (without its leading blanks), and is dropped when there is none.
std::vector<std::string> unfolded_vcard_lines(std::string_view text) {
  std::string normal;
  normal.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normal.push_back('\n');
      // Skips the LF of a CR LF pair, which would otherwise add an empty line.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normal.push_back(text[i]);
    }
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = normal.find('\n', start);
    std::string_view line =
        std::string_view(normal).substr(start, end == std::string::npos ? end : end - start);
    // "FN:Ja\n ne\n" gives "FN:Ja", then " ne", which is appended as "ne" to make "FN:Jane", then
    // a last empty line.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (!lines.empty()) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
          line.remove_prefix(1);
        }
        lines.back().append(line);
      }
    } else {
      lines.emplace_back(line);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string unescaped_vcard_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end escapes nothing and is kept.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    const char next = value[++i];
    out.push_back(next == 'n' || next == 'N' ? '\n' : next);
  }
  return out;
}

// The first non-blank value of the property `name`.
std::optional<std::string> vcard_property(const std::vector<std::string>& lines,
                                          std::string_view name) {
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view head = std::string_view(line).substr(0, colon);
    // Cuts off parameters: "fn;charset=utf-8" becomes "fn", which matches FN without regard to
    // case. Without a ';' the whole head stays.
    head = head.substr(0, head.find(';'));
    if (!base::equals_ignoring_ascii_case(head, name)) continue;
    std::string value = unescaped_vcard_value(std::string_view(line).substr(colon + 1));
    std::string_view trimmed = trim_vcard_blank(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parsed_vcard_display_name(std::string_view text) {
  const std::vector<std::string> lines = unfolded_vcard_lines(text);
  if (auto formatted = vcard_property(lines, "FN")) return formatted;
  auto structured = vcard_property(lines, "N");
  if (!structured) return std::nullopt;
  std::string_view parts = *structured;
  // "Doe;Jane;;;" gives family "Doe" and given "Jane". Without a ';' the whole value is the family
  // name and given stays empty.
  const std::size_t first = parts.find(';');
  const std::string_view family = trim_vcard_blank(parts.substr(0, first));
  std::string_view given;
  if (first != std::string_view::npos) {
    std::string_view rest = parts.substr(first + 1);
    given = trim_vcard_blank(rest.substr(0, rest.find(';')));
  }
  // With one part missing the joining space ends up at an edge, as in " Doe", and the trim removes
  // it.
  std::string joined = std::string(given) + " " + std::string(family);
  std::string_view name = trim_vcard_blank(joined);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

rt::Task<base::Result<CachedMedia>> download_to_cache(
    tessarin_core::media_cache::MediaDownload plan) {
  // Copies the path into the closure, since the plan's own is still needed for the result and the
  // fetch.
  auto probing = rt::spawn_blocking([target = plan.path] { return probe_cache_target(target); });
  auto cached = co_await std::move(probing);
  if (!cached) co_return std::move(cached.error());
  if (*cached) co_return CachedMedia{.file_url = tessarin_core::paths::file_url(plan.path)};
  if (plan.url.kind == MediaUrl::Kind::EncryptedFile) {
    auto fetching = fetch_encrypted(std::move(plan.url.url), std::move(plan.path));
    co_return co_await std::move(fetching);
  }
  auto fetching = fetch_plain(std::move(plan.url.url), std::move(plan.path));
  co_return co_await std::move(fetching);
}

rt::Task<base::Result<CachedMedia>> fetch_plain(std::string url, fs::path target) {
  auto client = tessarin_data::http::Client::build({.timeout = 120s});
  if (!client) co_return std::move(client.error()).context("build HTTP client");
  // The URL and target are not moved: the error contexts and the result below still use them.
  auto downloading =
      tessarin_session::session::download_to_file(std::move(*client), url, target, std::nullopt);
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) {
    using Stage = tessarin_session::session::FileDownloadError::Stage;
    // Moves out only the error member; the stage beside it is still readable for the switch.
    base::Error error = std::move(downloaded.error().error);
    switch (downloaded.error().stage) {
      case Stage::Create:
        co_return std::move(error).context("create media file " + target.string());
      case Stage::Write:
        co_return std::move(error).context("write media file " + target.string());
      case Stage::Request:
      case Stage::Body:
      case Stage::Decrypt:
        co_return std::move(error).context("download media from " + url);
    }
  }
  co_return CachedMedia{.file_url = tessarin_core::paths::file_url(target), .bytes = *downloaded};
}

rt::Task<base::Result<CachedMedia>> fetch_encrypted(std::string url, fs::path target) {
  auto client = tessarin_session::session::Client::session();
  if (!client) {
    co_return std::move(client.error()).context("open the XMPP session for media download");
  }
  auto downloading = client->download_attachment(std::move(url), target.string());
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) co_return std::move(downloaded.error());
  // The session may report another path than the one asked for; a blank answer means the planned
  // target.
  fs::path written = base::trim_white_space(*downloaded).empty() ? target : fs::path(*downloaded);
  auto sizing = rt::spawn_blocking([written]() -> std::uint64_t {
    std::error_code error;
    const auto size = fs::file_size(written, error);
    // A failed size query reports 0 bytes and does not fail the finished download.
    return error ? 0 : size;
  });
  const std::uint64_t bytes = co_await std::move(sizing);
  co_return CachedMedia{.file_url = tessarin_core::paths::file_url(written), .bytes = bytes};
}

std::optional<std::string> vcard_display_name(std::string_view path) {
  if (path.starts_with("file://")) path.remove_prefix(7);
  std::ifstream file{std::string(path), std::ios::binary};
  if (!file) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad() || !base::is_valid_utf8(text)) return std::nullopt;
  return parsed_vcard_display_name(text);
}

rt::Task<std::optional<std::string>> contact_card_name(std::string path) {
  auto reading = rt::spawn_blocking([path] { return vcard_display_name(path); });
  // An exception derived from std::exception that reaches this await counts as no name.
  try {
    co_return co_await std::move(reading);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace tessarin_app::media_download
