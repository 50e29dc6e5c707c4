#pragma once

// The avatar store and its cache files. Images are stored once by their avatar hash
// (`avatars`); `entity_avatar` names the hash each entity of an account shows now. Stored
// images are written once into the account's avatar cache directory ("original") and handed
// out as file:// URLs, one entity at a time or many at once; a cache write queues the image's
// centring (see avatar_normalization.hpp) until its centred copy or failure marker exists.
// Module tessarin_data::db::avatar.
//
// The room-occupant flag of the cache writes and lookups marks the entities as room occupants,
// whose images are centred only with the setting `normalize_muc_occupant_avatars` on; files
// and URLs are the same either way.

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

// Statements of the lookups of many JIDs or hashes bind at most this many values each.
inline constexpr std::size_t kMaxBoundValues = 500;

// The entity's avatar hash; none when the account knows no avatar for it.
rt::Task<base::Result<std::optional<std::string>>> entity_hash(Pool pool, std::string account,
                                                               std::string jid);
// The type to store, from the bytes' signature (PNG, JPEG, GIF, WebP), else the declared one.
std::string canonical_avatar_mime(std::string_view mime, const std::vector<unsigned char>& data);
// "jpg", "gif", "webp" or "svg" for their exact type texts; "png" for every other.
std::string_view mime_extension(std::string_view mime);
// cache/avatars/<account made safe>; nothing is created.
std::filesystem::path avatar_cache_dir(std::string_view account);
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

// Writes the image once under the account's "original" directory (a file that exists is kept,
// whatever it holds), queues its centring when due, and gives the file's URL. The file work
// runs on the blocking pool. Errors: "create avatar original cache dir", "write original avatar
// cache file", "avatar cache write task panicked: ...".
rt::Task<base::Result<std::string>> write_cache_file(std::string account, std::string hash,
                                                     std::string mime,
                                                     std::vector<unsigned char> data,
                                                     bool room_occupant);
// The same on the calling thread, for threads that may block (a pool's connection thread).
base::Result<std::string> write_cache_file_now(const std::string& account, const std::string& hash,
                                               const std::string& mime,
                                               const std::vector<unsigned char>& data,
                                               bool room_occupant);

// The file URL of the entity's stored avatar; the empty text when it has none or its image is
// not stored.
rt::Task<base::Result<std::string>> avatar_file_url_with_policy(Pool pool, std::string account,
                                                                std::string jid,
                                                                bool room_occupant);
// As avatar_file_url_with_policy with the flag off.
rt::Task<base::Result<std::string>> avatar_file_url(Pool pool, std::string account,
                                                    std::string jid);

// The file URLs of the entities' stored avatars for the distinct non-empty JIDs, two kinds of
// statement (JIDs, then hashes), each binding at most kMaxBoundValues values; JIDs without an
// avatar, whose image is not stored or whose file cannot be written are absent. The files are
// written on the blocking pool.
rt::Task<base::Result<std::map<std::string, std::string>>> avatar_file_urls_bulk_with_policy(
    Pool pool, std::string account, std::vector<std::string> jids, bool room_occupant);
// The same on the caller's connection, writing the files there; throws SQLite::Exception.
std::map<std::string, std::string> avatar_file_urls_bulk_with_policy(
    SQLite::Database& db, const std::string& account, const std::vector<std::string>& jids,
    bool room_occupant);

// Gives every reader without a photo the file URL of its avatar (readers of a room message as
// occupants), in place; a reader whose id was looked up gets the URL even when it had a photo.
// Readers without an avatar keep theirs. On an error the messages are left unchanged.
rt::Task<base::Result<void>> resolve_reader_photos(
    Pool pool, std::string account, std::vector<tessarin_core::models::XmppMessage>& messages);
// The same on the caller's connection, writing the files there; throws SQLite::Exception.
void resolve_reader_photos(SQLite::Database& db, const std::string& account,
                           std::vector<tessarin_core::models::XmppMessage>& messages);

}  // namespace tessarin_data::db::avatar
