#pragma once

// What the sources of tessarin_data::db::avatar share: a stored image read from a row, and the
// blocking half of a cache write. Include this in those sources only (it brings SQLiteCpp in).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tessarin_data/db/avatar_normalization.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::avatar::detail {

struct StoredAvatar {
  std::string hash;
  std::string mime;
  std::vector<unsigned char> data;
};

inline std::vector<unsigned char> blob_of(SQLite::Statement& row, int column) {
  const auto* bytes = static_cast<const unsigned char*>(row.getColumn(column).getBlob());
  const auto size = static_cast<std::size_t>(row.getColumn(column).getBytes());
  return std::vector<unsigned char>(bytes, bytes + size);
}

// A cache write's outcome on the blocking pool: the original's URL, and the centring job to
// queue when one is due.
struct CacheMaterialization {
  std::string url;
  std::optional<avatar_normalization::AvatarNormalizationJob> job;
};

// The account's two avatar directories; nothing is created.
struct AvatarDirs {
  explicit AvatarDirs(std::string_view account);
  std::filesystem::path original;
  std::filesystem::path centered;
};

// Whether the images of these entities are centred: always, but for room occupants only with
// the setting on (read from the settings file then). Blocks.
bool centring_allowed(bool room_occupant);
// Writes the file into the "original" directory (made when missing) unless one is there, and
// decides the job: due when centring is allowed and neither the centred copy nor the failure
// marker exists. Blocks.
base::Result<CacheMaterialization> materialize_cache_file(
    const std::string& account, const AvatarDirs& dirs, const std::string& hash,
    const std::string& mime, const std::vector<unsigned char>& data, bool centring_allowed);
// Queues the job, if any, and gives the URL.
std::string hand_over(CacheMaterialization made);

}  // namespace tessarin_data::db::avatar::detail
