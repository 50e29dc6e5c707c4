/*
 * Stages copies of single files: a location becomes a path, the path must name a regular file, its
 * name is sanitised, and the content is copied into a folder of the data directory that is created
 * on demand. Both staging functions take these steps in the same order and stop at the first
 * error, so a missing source creates no folder. An import percent-decodes its URL and finds a free
 * name by numbering, while an export takes the URL literally and puts a time stamp before the
 * name. cleanup_export undoes an export after checking where the path really leads.
 */
#include "tessarin/gui/content_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "tessarin_core/paths.hpp"

namespace tessarin::gui::content_export {

namespace fs = std::filesystem;

namespace {

bool export_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that export_hex_digit accepted, since anything else falls through to the
// last line. For 'b' the result is 'b' - 'a' + 10 = 11.
int export_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A "%" with two hexadecimal digits after it becomes their byte; any other "%" stays.
std::string lenient_percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text, so a trailing "%" or "%4" is copied unchanged. For
    // "%2F" the sum is 2 * 16 + 15 = 47, the byte "/".
    if (text[i] == '%' && i + 2 < text.size() && export_hex_digit(text[i + 1]) &&
        export_hex_digit(text[i + 2])) {
      out.push_back(
          static_cast<char>(export_hex_value(text[i + 1]) * 16 + export_hex_value(text[i + 2])));
      // Moves to the second digit, and the loop's increment passes it. Decoded output is not
      // scanned again, so "%2541" gives "%41" and not "A".
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

base::Error export_io_error(const std::error_code& error) {
  return base::Error(error.message());
}

// Writes all of `size` bytes; false with errno on failure.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked for, so the rest is offered again from where it
    // stopped.
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string_view::size_type slash = name.rfind('/');
  std::string out(slash == std::string_view::npos ? name : name.substr(slash + 1));
  for (char& c : out) {
    if (c == '\0' || c == '\\' || c == '/') c = '_';
  }
  return out.empty() ? std::string("export") : out;
}

fs::path dedupe_path(const fs::path& folder, std::string_view name) {
  fs::path first = folder / std::string(name);
  std::error_code error;
  // symlink_status does not follow links, so even a dangling link counts as a taken name.
  if (!fs::exists(fs::symlink_status(first, error))) return first;
  // The extension follows the last dot; a name without one, or whose only dot leads it
  // (".profile"), is all stem.
  std::string whole(name);
  std::string::size_type dot = whole.rfind('.');
  bool has_extension = dot != std::string::npos && dot > 0;
  std::string stem = has_extension ? whole.substr(0, dot) : whole;
  std::string extension = has_extension ? whole.substr(dot) : std::string();
  // "archive.tar.gz" was split into "archive.tar" and ".gz", so its first variant is
  // "archive.tar_1.gz".
  for (unsigned long n = 1;; ++n) {
    fs::path path = folder / (stem + "_" + std::to_string(n) + extension);
    if (!fs::exists(fs::symlink_status(path, error))) return path;
  }
}

std::string percent_encode_file_path(const fs::path& path) {
  std::string text = path.string();
  std::string out = "file://";
  // An unsigned char keeps bytes above 127 positive, so each is written as two digits: "ü" in
  // UTF-8 becomes "%C3%BC".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '/' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string_view strip_file_scheme(std::string_view url) {
  if (url.starts_with("file://")) url.remove_prefix(7);
  return url;
}

base::Result<std::string> source_file_name(const fs::path& source) {
  std::error_code error;
  // Links are followed here, so a link to a regular file passes and lends the copy its own name.
  if (!fs::is_regular_file(source, error)) {
    return base::fail("Source file does not exist: " + source.string());
  }
  return sanitize_file_name(source.filename().string());
}

base::Result<void> make_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return export_io_error(error);
  return base::ok();
}

base::Result<void> copy_file_whole(const fs::path& source, const fs::path& destination) {
  // The temporary file must share the destination's folder because rename does not work across
  // file systems. mkstemp writes the chosen name over the X characters in this string.
  std::string temporary = (destination.parent_path() / ".tessarin-copy-XXXXXX").string();
  int out = ::mkstemp(temporary.data());
  if (out < 0) return export_io_error(std::error_code(errno, std::generic_category()));
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  // Keeps the first failure. Later steps run only while it is empty, but the descriptors are
  // closed in either case.
  std::optional<std::error_code> failure;
  if (in < 0) failure = std::error_code(errno, std::generic_category());
  std::array<char, 64 * 1024> buffer{};
  while (!failure) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure = std::error_code(errno, std::generic_category());
    } else if (got == 0) {
      break;
    } else if (!write_all(out, buffer.data(), static_cast<std::size_t>(got))) {
      failure = std::error_code(errno, std::generic_category());
    }
  }
  if (in >= 0) ::close(in);
  // Syncing before the rename keeps the final name from appearing ahead of the data.
  if (!failure && ::fsync(out) != 0) failure = std::error_code(errno, std::generic_category());
  // close can still report a write error; an earlier failure takes precedence as the cause.
  if (::close(out) != 0 && !failure) failure = std::error_code(errno, std::generic_category());
  // The copy is readable like any file the user creates, not only by its owner as mkstemp
  // made it.
  if (!failure) {
    // The mask can only be read by setting it, hence the pair of calls. A mask of 022 gives 0666 &
    // ~022 = 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(temporary.c_str(), 0666 & ~mask);
  }
  if (!failure && ::rename(temporary.c_str(), destination.c_str()) != 0) {
    failure = std::error_code(errno, std::generic_category());
  }
  if (failure) {
    ::unlink(temporary.c_str());
    return export_io_error(*failure);
  }
  return base::ok();
}

fs::path exports_dir() {
  return tessarin_core::paths::data_dir() / "exports";
}

fs::path shared_incoming_dir() {
  return tessarin_core::paths::data_dir() / "shared_incoming";
}

base::Result<StagedFile> stage_for_export(std::string_view url) {
  fs::path source{std::string(strip_file_scheme(url))};
  auto name = source_file_name(source);
  if (!name) return name.error();
  fs::path folder = exports_dir();
  if (auto made = make_folder(folder); !made) return made.error();
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto stamp = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  // The stamp tells repeated exports of one file apart, while file_name keeps the name without it.
  // A clock set before 1970 counts as 0.
  fs::path destination = folder / (std::to_string(stamp < 0 ? 0 : stamp) + "_" + *name);
  if (auto copied = copy_file_whole(source, destination); !copied) return copied.error();
  return StagedFile{destination, percent_encode_file_path(destination), *name};
}

base::Result<StagedFile> stage_for_import(std::string_view url) {
  fs::path source{lenient_percent_decode(strip_file_scheme(url))};
  auto name = source_file_name(source);
  if (!name) return name.error();
  fs::path folder = shared_incoming_dir();
  if (auto made = make_folder(folder); !made) return made.error();
  // Only the path carries the number: a second import of "report" is stored as "report_1" but
  // still returns "report" as file_name.
  fs::path destination = dedupe_path(folder, *name);
  if (auto copied = copy_file_whole(source, destination); !copied) return copied.error();
  return StagedFile{destination, percent_encode_file_path(destination), *name};
}

void cleanup_export(std::string_view path) {
  if (path.empty()) return;
  fs::path target{std::string(strip_file_scheme(path))};
  std::error_code error;
  // The file itself, not a link that could point elsewhere.
  if (!fs::is_regular_file(fs::symlink_status(target, error))) return;
  fs::path resolved = fs::canonical(target, error);
  if (error) return;
  fs::path folder = fs::canonical(exports_dir(), error);
  if (error) return;
  // Compares whole components, so a sibling folder such as "exports2" does not match. Stopping
  // before the folder's end means the file lies elsewhere; nothing left of the file's path means
  // it is the folder itself.
  auto [inside, rest] =
      std::mismatch(folder.begin(), folder.end(), resolved.begin(), resolved.end());
  if (inside != folder.end() || rest == resolved.end()) return;
  fs::remove(resolved, error);
}

}  // namespace tessarin::gui::content_export
