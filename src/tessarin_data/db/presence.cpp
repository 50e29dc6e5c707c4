/*
 * Records which resources of a contact are present and folds them into the one status shown for
 * it. apply_update writes both tables: a presence adds or replaces a row in contact_presence, and
 * the departure of the last resource leaves a time in contact_last_seen. contact_status reads the
 * first table and turns to the second only when it finds no row. The coroutines hand their work to
 * the pool; the overloads taking a connection work directly on it.
 */
#include "tessarin_data/db/presence.hpp"

#include <algorithm>
#include <chrono>

#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::presence {
namespace {

namespace enums = tessarin_core::enums;
using tessarin_core::models::ContactStatus;

// One row of `contact_presence` for the primary-resource choice of contact_status.
struct StatusRow {
  std::string status;
  std::int8_t priority = 0;
  std::optional<std::int64_t> idle_since;
  std::optional<std::string> status_text;
};

// Masks to eight bits and reads them as signed, so the result stays within -128 to 127 whatever
// the column holds: 300 becomes 44, 200 becomes -56 and -2 stays -2.
std::int8_t stored_priority(std::int64_t value) {
  return static_cast<std::int8_t>(static_cast<std::uint8_t>(value & 0xff));
}

}  // namespace

int status_rank(std::string_view status_word) {
  switch (enums::from_protocol<enums::PresenceStatus>(status_word)) {
    case enums::PresenceStatus::Online:
      return 3;
    case enums::PresenceStatus::Dnd:
      return 2;
    case enums::PresenceStatus::Xa:
      return 1;
    // Away lands here together with words the enum does not know, so at equal priority xa outranks
    // away.
    default:
      return 0;
  }
}

std::vector<StoredResource> load_presence(SQLite::Database& db, const std::string& account) {
  // Sorting is by resource name alone; rows of different contacts that share a name come in no
  // fixed order.
  sql::Prepared query(db,
                      "SELECT jid, resource, status, client_name, priority, updated_at, idle_since,"
                      " status_text FROM contact_presence WHERE account = ?1 ORDER BY resource");
  sql::bind(*query, account);
  std::vector<StoredResource> resources;
  while (query->executeStep()) {
    auto jid = tessarin_core::models::parse_jid<xmpp::BareJid>(sql::text(*query, 0));
    if (!jid) continue;
    resources.push_back(StoredResource{
        .jid = std::move(*jid),
        .resource = sql::text(*query, 1),
        .status = sql::text(*query, 2),
        .client_name = sql::optional_text(*query, 3),
        .priority = stored_priority(sql::integer(*query, 4)),
        .updated_at = sql::integer(*query, 5),
        .idle_since = sql::optional_integer(*query, 6),
        .status_text = sql::optional_text(*query, 7),
    });
  }
  return resources;
}

rt::Task<base::Result<std::vector<StoredResource>>> load_presence(Pool pool, std::string account) {
  // The lambda may capture by reference because account was taken by value and lives in the
  // coroutine frame until the await ends.
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<StoredResource>> {
        return load_presence(db, account);
      });
}

rt::Task<base::Result<std::vector<std::pair<std::string, std::optional<std::string>>>>>
load_resource_caps(Pool pool, std::string account, std::string jid) {
  using Caps = std::vector<std::pair<std::string, std::optional<std::string>>>;
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<Caps> {
    return sql::collect(
        db, "SELECT resource, caps_ver FROM contact_presence WHERE account = ?1 AND jid = ?2",
        [](SQLite::Statement& row) {
          return std::pair(sql::text(row, 0), sql::optional_text(row, 1));
        },
        account, jid);
  });
}

rt::Task<base::Result<ContactStatus>> contact_status(Pool pool, std::string account,
                                                     std::string jid) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<ContactStatus> {
    // Read in reverse resource order with the last of equals winning, so the resource chosen
    // is the one the contact list shows.
    const auto rows = sql::collect(
        db,
        "SELECT status, priority, idle_since, status_text FROM contact_presence\n"
        "WHERE account = ?1 AND jid = ?2 ORDER BY resource DESC",
        [](SQLite::Statement& row) {
          return StatusRow{sql::text(row, 0), stored_priority(sql::integer(row, 1)),
                           sql::optional_integer(row, 2), sql::optional_text(row, 3)};
        },
        account, jid);
    if (rows.empty()) {
      auto last_seen = sql::first(
          db, "SELECT last_seen_at FROM contact_last_seen WHERE account = ?1 AND jid = ?2",
          [](SQLite::Statement& row) { return sql::optional_integer(row, 0); }, account, jid);
      // last_seen is nested: the outer optional is empty when there is no record, the inner one
      // when the record's time is NULL. Both end as Offline without a time.
      return ContactStatus{ContactStatus::Offline{last_seen.value_or(std::nullopt)}};
    }
    // rows is not empty past the check above, and primary points into it, so rows must stay
    // unchanged while primary is used.
    const StatusRow* primary = &rows.front();
    std::optional<std::int64_t> idle_since = rows.front().idle_since;
    for (const StatusRow& row : rows) {
      // Pairs compare by priority first and by rank only when priorities are equal: away at 5, (5,
      // 0), beats online at 0, (0, 3). With >= a later equal row replaces the earlier one; > would
      // keep the name that sorts last.
      if (std::pair(row.priority, status_rank(row.status)) >=
          std::pair(primary->priority, status_rank(primary->status))) {
        primary = &row;
      }
      // One resource without an idle time makes the contact not idle.
      if (!row.idle_since || !idle_since) {
        // Stays empty for the remaining rows, since the condition also tests idle_since: 100,
        // none, 200 gives none.
        idle_since.reset();
      } else {
        idle_since = std::max(*idle_since, *row.idle_since);
      }
    }
    return ContactStatus{
        ContactStatus::Available{enums::from_protocol<enums::PresenceStatus>(primary->status),
                                 idle_since, primary->status_text}};
  });
}

void apply_update(SQLite::Database& db, const std::string& account,
                  const tessarin_core::models::PresenceUpdate& update) {
  // Wall-clock seconds, read once before the transaction; they become updated_at, or last_seen_at
  // and checked_at on a last departure.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  (void)immediate(db, [&](SQLite::Database& conn) -> base::Result<void> {
    if (update.status == "unavailable") {
      const int deleted = sql::execute(
          conn, "DELETE FROM contact_presence WHERE account = ?1 AND jid = ?2 AND resource = ?3",
          account, update.jid, update.resource);
      // The resource was not stored, so nothing changed; going on could find no rows and move the
      // last-seen time at each repeated "unavailable".
      if (deleted == 0) return base::ok();
      const auto remaining = sql::first(
          conn, "SELECT COUNT(*) FROM contact_presence WHERE account = ?1 AND jid = ?2",
          [](SQLite::Statement& row) { return sql::integer(row, 0); }, account, update.jid);
      if (remaining.value_or(0) != 0) return base::ok();
      // ?3 fills both time columns. now is never NULL, so the COALESCE always takes the new time
      // here.
      sql::execute(
          conn,
          "INSERT INTO contact_last_seen (account, jid, last_seen_at, checked_at)\n"
          "VALUES (?1, ?2, ?3, ?3)\n"
          "ON CONFLICT(account, jid) DO UPDATE SET\n"
          "  last_seen_at = COALESCE(excluded.last_seen_at, contact_last_seen.last_seen_at),\n"
          "  checked_at = excluded.checked_at",
          account, update.jid, now);
      return base::ok();
    }
    // Only client_name and caps_ver survive an update that lacks them; an absent idle_since or
    // status_text clears the stored one.
    sql::execute(conn,
                 "INSERT INTO contact_presence (account, jid, resource, status, client_name,\n"
                 "  caps_ver, priority, updated_at, idle_since, status_text)\n"
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
                 "ON CONFLICT(account, jid, resource) DO UPDATE SET\n"
                 "  status = excluded.status, priority = excluded.priority,\n"
                 "  updated_at = excluded.updated_at, idle_since = excluded.idle_since,\n"
                 "  status_text = excluded.status_text,\n"
                 "  client_name = COALESCE(excluded.client_name, contact_presence.client_name),\n"
                 "  caps_ver = COALESCE(excluded.caps_ver, contact_presence.caps_ver)",
                 account, update.jid, update.resource, update.status, update.client_name,
                 update.caps_ver, static_cast<std::int64_t>(update.priority), now,
                 update.idle_since, update.status_text);
    sql::execute(conn, "DELETE FROM contact_last_seen WHERE account = ?1 AND jid = ?2", account,
                 update.jid);
    return base::ok();
  });
}

rt::Task<base::Result<void>> apply_update(Pool pool, std::string account,
                                          tessarin_core::models::PresenceUpdate update) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // The first argument selects the overload above, which opens its own transaction.
    apply_update(db, account, update);
    return base::ok();
  });
}

rt::Task<base::Result<void>> delete_account_presence(Pool pool, std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // contact_last_seen is left alone, so earlier last-seen times outlive this call.
    sql::execute(db, "DELETE FROM contact_presence WHERE account = ?1", account);
    return base::ok();
  });
}

}  // namespace tessarin_data::db::presence
