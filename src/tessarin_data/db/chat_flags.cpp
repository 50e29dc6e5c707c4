/*
 * Runs the flag statements against the chats table, one statement per call. The conditional writes
 * build their SQL here and hand it to one shared coroutine, which turns the number of rows touched
 * into the yes or no that the caller gets. Reads come in pairs: a plain function on a connection
 * the caller holds does the work, and a pool version awaits a connection and calls it. Flag writes
 * are updates, so a room without a row takes none until create_room_chat has made one.
 */
#include "tessarin_data/db/chat_flags.hpp"

#include "tessarin_data/db/chat_detail.hpp"

namespace tessarin_data::db::chat {
namespace {

// A conditional write on the pool: whether it changed a row.
template <class... Values>
rt::Task<base::Result<bool>> changed(Pool pool, const char* text, Values... values) {
  // The lambda may capture by reference because the values were taken by copy into this
  // coroutine's frame, which lives until the awaited run has finished. The text is only a pointer,
  // so callers must pass a string literal or something else that outlives the task.
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<bool> {
    // The values bind in the order given: the first is ?1, the second ?2. The WHERE clause has to
    // exclude rows that already match, since SQLite counts a matched row as changed even when its
    // values stay the same.
    return sql::execute(db, text, values...) > 0;
  });
}

}  // namespace

// One differing flag is enough for the OR to let the row through. With 1 and 0 stored, writing 1
// and 0 matches nothing and gives false, while writing 1 and 1 updates the row and gives true.
rt::Task<base::Result<bool>> set_muc_connection_state(Pool pool, std::string account,
                                                      std::string room, bool connected,
                                                      bool join_pending) {
  // This function is no coroutine itself; it moves its arguments into the task made by changed, so
  // nothing in that task refers back to this call.
  return changed(std::move(pool),
                 "UPDATE chats SET muc_connected = ?3, room_join_pending = ?4"
                 " WHERE account = ?1 AND id = ?2"
                 " AND (muc_connected != ?3 OR room_join_pending != ?4)",
                 std::move(account), std::move(room), connected, join_pending);
}

rt::Task<base::Result<bool>> set_muc_connected(Pool pool, std::string account, std::string room,
                                               bool connected) {
  return changed(std::move(pool),
                 "UPDATE chats SET muc_connected = ?3"
                 " WHERE account = ?1 AND id = ?2 AND muc_connected != ?3",
                 std::move(account), std::move(room), connected);
}

rt::Task<base::Result<bool>> set_room_join_pending(Pool pool, std::string account, std::string room,
                                                   bool pending) {
  return changed(std::move(pool),
                 "UPDATE chats SET room_join_pending = ?3"
                 " WHERE account = ?1 AND id = ?2 AND room_join_pending != ?3",
                 std::move(account), std::move(room), pending);
}

rt::Task<base::Result<bool>> set_muc_syncing(Pool pool, std::string account, std::string room,
                                             bool syncing) {
  return changed(std::move(pool),
                 "UPDATE chats SET muc_syncing = ?3"
                 " WHERE account = ?1 AND id = ?2 AND muc_syncing != ?3",
                 std::move(account), std::move(room), syncing);
}

rt::Task<base::Result<bool>> set_muc_terminal_state(Pool pool, std::string account,
                                                    std::string room, bool connected,
                                                    bool syncing) {
  // The pending flag has no parameter and is compared with 0. A row whose other two flags already
  // match therefore still counts as changed when its join was pending.
  return changed(std::move(pool),
                 "UPDATE chats SET muc_connected = ?3, room_join_pending = 0, muc_syncing = ?4"
                 " WHERE account = ?1 AND id = ?2"
                 " AND (muc_connected != ?3 OR room_join_pending != 0 OR muc_syncing != ?4)",
                 std::move(account), std::move(room), connected, syncing);
}

rt::Task<base::Result<bool>> set_archive_syncing(Pool pool, std::string account,
                                                 std::string chat_id, bool syncing) {
  return changed(std::move(pool),
                 "UPDATE chats SET archive_syncing = ?3"
                 " WHERE account = ?1 AND id = ?2 AND archive_syncing != ?3",
                 std::move(account), std::move(chat_id), syncing);
}

rt::Task<base::Result<bool>> set_archive_syncing_all_direct(Pool pool, std::string account,
                                                            bool syncing) {
  // No chat id is bound here, so the new value is ?2 and not ?3 as in the statements for a single
  // chat.
  return changed(std::move(pool),
                 "UPDATE chats SET archive_syncing = ?2"
                 " WHERE account = ?1 AND is_group = 0 AND archive_syncing != ?2",
                 std::move(account), syncing);
}

rt::Task<base::Result<void>> reset_session_flags(Pool pool, std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // There is no comparison with the stored values, so the number of rows says nothing about a
    // change, and the result carries only success or an error.
    sql::execute(db,
                 "UPDATE chats SET muc_connected = 0, muc_syncing = 0, room_join_pending = 0,"
                 " archive_syncing = 0 WHERE account = ?1",
                 account);
    return base::ok();
  });
}

std::optional<MucConnectionState> muc_connection_state(SQLite::Database& db,
                                                       const std::string& account,
                                                       const std::string& room) {
  // The is_group condition makes a one-to-one chat look the same as a missing row: both give none,
  // not a state of two false flags.
  return sql::first(
      db,
      "SELECT muc_connected, room_join_pending FROM chats"
      " WHERE account = ?1 AND id = ?2 AND is_group = 1 LIMIT 1",
      [](SQLite::Statement& row) {
        return MucConnectionState{sql::integer(row, 0) != 0, sql::integer(row, 1) != 0};
      },
      account, room);
}

std::unordered_set<std::string> load_connected_muc_ids(SQLite::Database& db,
                                                       const std::string& account) {
  return detail::id_set(
      db, "SELECT id FROM chats WHERE account = ?1 AND is_group = 1 AND muc_connected = 1",
      account);
}

std::unordered_set<std::string> load_join_pending_muc_ids(SQLite::Database& db,
                                                          const std::string& account) {
  return detail::id_set(
      db, "SELECT id FROM chats WHERE account = ?1 AND is_group = 1 AND room_join_pending = 1",
      account);
}

rt::Task<base::Result<std::optional<MucConnectionState>>> muc_connection_state(Pool pool,
                                                                               std::string account,
                                                                               std::string room) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<MucConnectionState>> {
        // Passing the connection picks the plain overload, so this is no recursion into the pool
        // version.
        return muc_connection_state(db, account, room);
      });
}

rt::Task<base::Result<std::unordered_set<std::string>>> load_connected_muc_ids(
    Pool pool, std::string account) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::unordered_set<std::string>> {
        return load_connected_muc_ids(db, account);
      });
}

rt::Task<base::Result<std::unordered_set<std::string>>> load_join_pending_muc_ids(
    Pool pool, std::string account) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::unordered_set<std::string>> {
        return load_join_pending_muc_ids(db, account);
      });
}

rt::Task<base::Result<void>> create_room_chat(Pool pool, std::string account, std::string room) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // The room is ?1 and the account ?2 here, the reverse of the updates above. The conflict
    // clause names is_group alone, which is why drafts, counts and flags of an existing row
    // survive.
    sql::execute(db,
                 "INSERT INTO chats (id, account, is_group) VALUES (?1, ?2, 1)"
                 " ON CONFLICT(account, id) DO UPDATE SET is_group = 1",
                 room, account);
    return base::ok();
  });
}

}  // namespace tessarin_data::db::chat
