#pragma once

// What the sources of tessarin_data::db::avatar share: a stored image read from a row, and the
// blocking half of a cache write. Include this in those sources only (it brings SQLiteCpp in).

#include <optional>
#include <string>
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

// Creates the "original" directory, writes the file unless one is there, and decides the job.
// Blocks.
base::Result<CacheMaterialization> materialize_cache_file(const std::string& account,
                                                          const std::string& hash,
                                                          const std::string& mime,
                                                          const std::vector<unsigned char>& data,
                                                          bool room_occupant);
// Queues the job, if any, and gives the URL.
std::string hand_over(CacheMaterialization made);

}  // namespace tessarin_data::db::avatar::detail
