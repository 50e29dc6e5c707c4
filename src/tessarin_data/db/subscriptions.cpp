/*
 * Lists, stores and deletes subscription requests, with at most one row for an account and JID.
 * Each function is a coroutine that passes a lambda to the pool and awaits its result. The
 * parameters are taken by value, so they live in the coroutine's frame until then and the lambdas
 * may capture them by reference.
 */
#include "tessarin_data/db/subscriptions.hpp"

#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::subscriptions {

rt::Task<base::Result<std::vector<SubscriptionRequest>>> load_requests(Pool pool,
                                                                       std::string account) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<SubscriptionRequest>> {
        return sql::collect(
            db,
            "SELECT jid, nick, received_at FROM subscription_requests WHERE account = ?1"
            " ORDER BY received_at DESC",
            [](SQLite::Statement& row) {
              // A NULL nick has to be tested for, as getString would turn it into an empty string.
              auto nick = row.getColumn("nick");
              return SubscriptionRequest{
                  row.getColumn("jid").getString(),
                  nick.isNull() ? std::nullopt : std::optional(nick.getString()),
                  row.getColumn("received_at").getInt64()};
            },
            account);
      });
}

rt::Task<base::Result<bool>> upsert_request(Pool pool, std::string account, std::string jid,
                                            std::optional<std::string> nick,
                                            std::int64_t received_at) {
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<bool> {
    // Looked up before the upsert, since afterwards the row exists in both cases.
    const bool known =
        sql::first(
            db, "SELECT 1 FROM subscription_requests WHERE account = ?1 AND jid = ?2",
            [](SQLite::Statement&) { return true; }, account, jid)
            .has_value();
    // A repeat without a nick keeps a stored "Ann", while the time is replaced even by an earlier
    // one.
    sql::execute(db,
                 "INSERT INTO subscription_requests (account, jid, nick, received_at)"
                 " VALUES (?1, ?2, ?3, ?4) ON CONFLICT (account, jid) DO UPDATE SET"
                 " nick = COALESCE(excluded.nick, subscription_requests.nick),"
                 " received_at = excluded.received_at",
                 account, jid, nick, received_at);
    return !known;
  });
}

rt::Task<base::Result<void>> delete_request(Pool pool, std::string account, std::string jid) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // Deleting a request that does not exist changes no row and still succeeds.
    sql::execute(db, "DELETE FROM subscription_requests WHERE account = ?1 AND jid = ?2", account,
                 jid);
    return base::ok();
  });
}

}  // namespace tessarin_data::db::subscriptions
