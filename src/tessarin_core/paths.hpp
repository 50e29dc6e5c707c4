#pragma once

// Where every file and directory of the application lies. Paths are computed from the
// environment (HOME and the XDG variables) at each call; nothing here touches the file system
// except move_sent_recording.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessarin_core::paths {

using std::filesystem::path;

// The last component of the three base directories.
inline constexpr std::string_view kAppDirName = "vuzedid-tessarin";

// XDG_CONFIG_HOME, else HOME/.config; then the application directory.
path config_dir();
// XDG_CACHE_HOME, else HOME/.cache; then the application directory.
path cache_dir();
// XDG_DATA_HOME, else HOME/.local/share; then the application directory.
path data_dir();

// The user's own directories: the XDG variable when set and not empty, else HOME/<name>.
path pictures_dir();
path videos_dir();
path music_dir();
path download_dir();

// The base with the application directory appended, unless its last component already is it.
path append_app_name(const path& base);

// Contact cards made for sending.
path generated_contact_cache_dir();
// Voice recordings before they are sent.
path outgoing_audio_cache_dir();
// cache/downloads/remote-media/<the text made safe>; the text is an account or a chat id.
path remote_media_cache_dir(std::string_view account_or_chat);
// The account's remote-media directory / "sent" / the recording's file name; none when the
// recording's path has no file name.
std::optional<path> sent_recording_path(std::string_view account, const path& recording);
// The lock file that marks the one owner of the XMPP stream.
path io_lock_path();
path push_received_path();
path connect_intent_path();
// cache/chat-list/<account made safe>.bin
path chat_cache_path(std::string_view account);

// True when the file lies directly in the outgoing-audio directory and ends in ".wav".
bool is_outgoing_audio_cache_file(const path& file);
// Moves a recording out of the outgoing-audio directory: false (nothing done) when the source
// is not such a file, true when moved, or the error of creating the target's directory or of
// the rename.
base::Result<bool> move_sent_recording(const path& source, const path& target);

// The text made safe as one file-name component: ASCII letters, digits, "-", "." and "_" stay,
// every other character becomes "_"; underscores at both ends are removed. A result made only
// of dots ("." or "..") would name a directory, so it becomes empty.
std::string sanitize_file_name(std::string_view text);
// sanitize_file_name, or "default" when that is empty.
std::string sanitize_path_component(std::string_view text);

// "file://" followed by the path, unescaped.
std::string file_url(const path& file);
// True when the text begins with "file://" or "/".
bool is_local_path(std::string_view text);

}  // namespace tessarin_core::paths
