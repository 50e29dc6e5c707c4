/*
 * Builds the application's paths by joining fixed names onto directories taken from the
 * environment. The base directories go through base_dir and append_app_name, and the cache
 * locations all start from cache_dir. Account and chat texts are cleaned by
 * sanitize_path_component before they become a path component. The one function that changes the
 * disk first checks by path alone that its source is an outgoing recording.
 */
#include "tessarin_core/paths.hpp"

#include <cstdlib>
#include <system_error>

#include "base/utf8.hpp"

namespace tessarin_core::paths {

namespace {

// The variable's value when it is set and not empty.
std::optional<path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return path(value);
}

// Without HOME the results are relative to the working directory, such as ./Downloads.
path home() {
  const char* value = std::getenv("HOME");
  return path(value ? value : ".");
}

// A set variable replaces both HOME and the fallback parts; otherwise the parts are joined one by
// one, as in HOME/.local/share.
path base_dir(const char* variable, std::initializer_list<const char*> fallback) {
  if (auto value = env_path(variable)) return append_app_name(*value);
  path base = home();
  for (const char* part : fallback) base /= part;
  return append_app_name(base);
}

path user_dir(const char* variable, const char* name) {
  if (auto value = env_path(variable)) return *value;
  return home() / name;
}

// The path's last named component, ignoring trailing separators and "." components; none for
// a path that ends in "..", is a root or is empty.
std::optional<path> last_component(const path& p) {
  // Walks backwards because a trailing slash shows up as an empty last component: "/d/app/" gives
  // "" first and then "app".
  for (auto it = p.end(); it != p.begin();) {
    --it;
    const auto& part = it->native();
    if (part.empty() || part == ".") continue;
    // For a relative path both roots are empty, and empty parts were skipped above, so a real name
    // cannot match them.
    if (part == ".." || *it == p.root_directory() || *it == p.root_name()) return std::nullopt;
    return *it;
  }
  return std::nullopt;
}

// Accepts ASCII only, so the cast to char in sanitize_file_name loses nothing.
bool is_safe_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         c == U'-' || c == U'.' || c == U'_';
}

}  // namespace

path append_app_name(const path& base) {
  // Comparing the last named component lets a base with a trailing slash match too; it is then
  // returned unchanged, slash included.
  auto last = last_component(base);
  if (last && last->native() == kAppDirName) return base;
  return base / kAppDirName;
}

path config_dir() {
  return base_dir("XDG_CONFIG_HOME", {".config"});
}
path cache_dir() {
  return base_dir("XDG_CACHE_HOME", {".cache"});
}
path data_dir() {
  return base_dir("XDG_DATA_HOME", {".local", "share"});
}

path pictures_dir() {
  return user_dir("XDG_PICTURES_DIR", "Pictures");
}
path videos_dir() {
  return user_dir("XDG_VIDEOS_DIR", "Videos");
}
path music_dir() {
  return user_dir("XDG_MUSIC_DIR", "Music");
}
path download_dir() {
  return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
}

path generated_contact_cache_dir() {
  return cache_dir() / "outgoing-contacts";
}
path outgoing_audio_cache_dir() {
  return cache_dir() / "outgoing-audio";
}

path remote_media_cache_dir(std::string_view account_or_chat) {
  return cache_dir() / "downloads" / "remote-media" / sanitize_path_component(account_or_chat);
}

std::optional<path> sent_recording_path(std::string_view account, const path& recording) {
  auto name = last_component(recording);
  if (!name) return std::nullopt;
  return remote_media_cache_dir(account) / "sent" / *name;
}

path io_lock_path() {
  return cache_dir() / "io.lock";
}
path push_received_path() {
  return cache_dir() / "push-received.json";
}
path connect_intent_path() {
  return cache_dir() / "connect-intent";
}

path chat_cache_path(std::string_view account) {
  // The suffix is added after the cleaning, so an empty account gives default.bin.
  return cache_dir() / "chat-list" / (sanitize_path_component(account) + ".bin");
}

bool is_outgoing_audio_cache_file(const path& file) {
  if (!file.has_parent_path() || file.extension() != ".wav") return false;
  // Compares component by component without asking the file system: doubled slashes do not matter,
  // but a file in a subdirectory has another parent and fails.
  return file.parent_path() == outgoing_audio_cache_dir();
}

base::Result<bool> move_sent_recording(const path& source, const path& target) {
  if (!is_outgoing_audio_cache_file(source)) return false;
  std::error_code ec;
  // A bare file name has no parent, so there is nothing to create.
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return base::fail(ec.message()).context("create " + target.parent_path().string());
  }
  // On POSIX this replaces an existing target file, and it fails when the two paths lie on
  // different file systems.
  std::filesystem::rename(source, target, ec);
  if (ec)
    return base::fail(ec.message()).context("move " + source.string() + " to " + target.string());
  return true;
}

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto c = base::decode_scalar(text);
    // Works on whole characters, not bytes, so a letter of two bytes gives a single "_".
    out.push_back(is_safe_char(c.value) ? static_cast<char>(c.value) : '_');
    text.remove_prefix(c.length);
  }
  auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  // For "__a_b__" the first kept index is 2 and the last 4, so three characters remain: "a_b".
  out = out.substr(first, out.find_last_not_of('_') - first + 1);
  // Must follow the trimming: "_.._" only turns into ".." once its underscores are gone.
  if (out.find_first_not_of('.') == std::string::npos) return {};
  return out;
}

std::string sanitize_path_component(std::string_view text) {
  std::string name = sanitize_file_name(text);
  return name.empty() ? std::string("default") : name;
}

std::string file_url(const path& file) {
  return "file://" + file.native();
}

bool is_local_path(std::string_view text) {
  return text.starts_with("file://") || text.starts_with('/');
}

}  // namespace tessarin_core::paths
