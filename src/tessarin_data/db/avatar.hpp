#pragma once

// Stored avatars as files: the image of an entity (`entity_avatar` names its hash, `avatars`
// holds the bytes) written once into the account's avatar cache directory and handed out as a
// file:// URL. Part of tessarin_data::db::avatar. Centring of the images is not done here.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_data/db/pool.hpp"

namespace SQLite {
class Database;
}

namespace tessarin_data::db::avatar {

// The entity's avatar hash; none when the account knows no avatar for it.
rt::Task<base::Result<std::optional<std::string>>> entity_hash(Pool pool, std::string account,
                                                               std::string jid);
// The type to store, from the bytes' signature (PNG, JPEG, GIF, WebP), else the declared one.
std::string canonical_avatar_mime(std::string_view mime, const std::vector<unsigned char>& data);
// "jpg", "gif", "webp" or "svg" for their exact type texts; "png" for every other.
std::string_view mime_extension(std::string_view mime);
// cache/avatars/<account made safe>; nothing is created.
std::filesystem::path avatar_cache_dir(std::string_view account);
// Writes the image once under the account's "original" directory (a file that exists is kept)
// and gives its file URL. Runs on the blocking pool.
rt::Task<base::Result<std::string>> write_cache_file(std::string account, std::string hash,
                                                     std::string mime,
                                                     std::vector<unsigned char> data);
// Stores the image once by its hash, under canonical_avatar_mime of the declared type; a
// stored one with the hash is replaced.
rt::Task<base::Result<void>> store_avatar_data(Pool pool, std::string hash, std::string mime,
                                               std::vector<unsigned char> data);
// Whether an image with this hash is stored.
rt::Task<base::Result<bool>> has_avatar_data(Pool pool, std::string hash);
// The hash the entity shows now, replacing the one it showed.
rt::Task<base::Result<void>> set_entity_avatar(Pool pool, std::string account, std::string jid,
                                               std::string hash);
// The entity shows no avatar; the image stays stored.
rt::Task<base::Result<void>> clear_entity_avatar(Pool pool, std::string account, std::string jid);
// The lower-case hexadecimal SHA-1 of the bytes: the id avatars are advertised by.
std::string avatar_hex(const std::vector<unsigned char>& data);

// The same, on the calling thread: for threads that may block (a pool's connection thread).
base::Result<std::string> write_cache_file_now(const std::string& account, const std::string& hash,
                                               const std::string& mime,
                                               const std::vector<unsigned char>& data);
// The file URLs of the entities' stored avatars in two statements, for the distinct non-empty
// JIDs; JIDs without an avatar, or whose file cannot be written, are absent. Runs on the
// caller's connection and writes the files there; throws SQLite::Exception.
std::map<std::string, std::string> avatar_file_urls_bulk(SQLite::Database& db,
                                                         const std::string& account,
                                                         const std::vector<std::string>& jids);
// Gives every reader without a photo the file URL of its avatar (room readers as occupants of
// the message's room), in place; readers without an avatar keep theirs. Throws
// SQLite::Exception, leaving the messages unchanged.
void resolve_reader_photos(SQLite::Database& db, const std::string& account,
                           std::vector<tessarin_core::models::XmppMessage>& messages);

// The file URL of the entity's stored avatar; the empty text when it has none.
rt::Task<base::Result<std::string>> avatar_file_url(Pool pool, std::string account,
                                                    std::string jid);

}  // namespace tessarin_data::db::avatar
