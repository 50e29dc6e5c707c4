/*
 * Reads, replaces and deletes one location row per account in the ambient_location table. Each
 * function hands a lambda to the pool and waits for it, so the SQL runs where the pool decides.
 * The account is the conflict key, which keeps a second store from adding a second row.
 */
#include "tessarin_data/db/ambient_location.hpp"

#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::ambient_location {

using tessarin_core::models::GeoLocation;

rt::Task<base::Result<std::optional<std::pair<GeoLocation, std::int64_t>>>> load(
    Pool pool, std::string account) {
  using Stored = std::optional<std::pair<GeoLocation, std::int64_t>>;
  // The lambda refers to the parameters; they are taken by value and so live in the coroutine
  // frame until the awaited run has ended.
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<Stored> {
    return sql::first(
        db,
        "SELECT latitude, longitude, label, locality, region, country, updated_at"
        " FROM ambient_location WHERE account = ?1",
        [](SQLite::Statement& row) {
          // The column numbers follow the SELECT list, 0 for latitude to 6 for updated_at, so both
          // must change together.
          GeoLocation location;
          location.latitude = row.getColumn(0).getDouble();
          location.longitude = row.getColumn(1).getDouble();
          location.label = sql::text(row, 2);
          location.locality = sql::text(row, 3);
          location.region = sql::text(row, 4);
          location.country = sql::text(row, 5);
          return std::pair(std::move(location), sql::integer(row, 6));
        },
        account);
  });
}

rt::Task<base::Result<void>> store(Pool pool, std::string account, GeoLocation location,
                                   std::int64_t now) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // The arguments follow the column list, where updated_at stands before locality: now is ?5. ON
    // CONFLICT needs a unique constraint on account.
    sql::execute(db,
                 "INSERT INTO ambient_location (account, latitude, longitude, label, updated_at,"
                 " locality, region, country) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"
                 " ON CONFLICT(account) DO UPDATE SET latitude = excluded.latitude,"
                 " longitude = excluded.longitude, label = excluded.label,"
                 " updated_at = excluded.updated_at, locality = excluded.locality,"
                 " region = excluded.region, country = excluded.country",
                 account, location.latitude, location.longitude, location.label, now,
                 location.locality, location.region, location.country);
    return base::ok();
  });
}

rt::Task<base::Result<void>> clear(Pool pool, std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // Deleting for an account without a row also succeeds.
    sql::execute(db, "DELETE FROM ambient_location WHERE account = ?1", account);
    return base::ok();
  });
}

}  // namespace tessarin_data::db::ambient_location
