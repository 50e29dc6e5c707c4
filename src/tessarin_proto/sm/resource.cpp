/*
 * Finds the session's resource in order of preference: the environment variable, the stored file,
 * then a newly drawn name that is written to the file. The file is created exclusively and read
 * again afterwards, so a name already stored by another process is preferred over the one just
 * drawn. Every source passes through the same trimming, where blank text counts as no value.
 */
#include "tessarin_proto/sm/resource.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <openssl/rand.h>

#include "base/utf8.hpp"
#include "tessarin_core/paths.hpp"

namespace tessarin_proto::sm {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomLength = 22;

std::optional<std::string> trimmed(std::string_view text) {
  const std::string_view kept = base::trim_white_space(text);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

// A character of the alphabet, each equally likely: bytes that would favour the first
// characters are drawn again.
char random_character() {
  // With 62 characters, 256 % 62 is 8 and the limit is 248, four full rounds of the alphabet.
  // Bytes 248 to 255 would otherwise give A to H a fifth chance.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  for (;;) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) continue;
    if (byte < kLimit) return kAlphabet[byte % kAlphabet.size()];
  }
}

std::string new_resource() {
  std::string resource(kResourcePrefix);
  for (std::size_t i = 0; i < kRandomLength; ++i) resource += random_character();
  return resource;
}

// Creates the file only when it does not exist yet; failures are ignored.
void create_exclusively(const std::filesystem::path& path, std::string_view text) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

std::optional<std::string> read_resource_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return trimmed(content.str());
}

std::string resolve_session_resource() {
  if (const char* env = std::getenv(std::string(kResourceEnv).c_str());
      env && base::is_valid_utf8(env)) {
    // A value of only white space counts as unset, and the search goes on with the file.
    if (auto resource = trimmed(env)) return *resource;
  }
  const std::filesystem::path file = tessarin_core::paths::config_dir() / kResourceFile;
  if (auto resource = read_resource_file(file)) return *resource;
  std::string made = new_resource();
  create_exclusively(file, made);
  // This finds a name stored by another process between the first read and the creation. When
  // nothing can be read back, the drawn name is still used, without being kept for the next start.
  if (auto resource = read_resource_file(file)) return *resource;
  return made;
}

std::string session_resource() {
  // A local static is initialised once, even when several threads call this together. Later
  // changes to the environment or the file do not show.
  static const std::string resource = resolve_session_resource();
  return resource;
}

}  // namespace tessarin_proto::sm
