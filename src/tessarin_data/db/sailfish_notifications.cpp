/*
 * Reads and writes the table through the pool, turning 32-bit ids into 64-bit integers on the way
 * in and back on the way out. Lookups and the single delete are one statement each under
 * pool_.run. Registering an id needs three statements that must succeed or fail together, so it
 * goes through pool_.transaction and hands back the ids it pushed out.
 */
#include "tessarin_data/db/sailfish_notifications.hpp"

#include <algorithm>

#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::sailfish_notifications {
namespace {

std::int64_t stored(std::uint32_t id) {
  // Widening an unsigned value fills with zeros, so 0xFFFFFFF0 becomes 4294967280 and not -16.
  // Inserts and id comparisons both go through here, so they agree on the form.
  return static_cast<std::int64_t>(id);
}

// The id in the first column: the low 32 bits of the stored integer.
std::uint32_t read_id(SQLite::Statement& row) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(sql::integer(row, 0)) & 0xFFFFFFFFu);
}

// The statements, each bound in the order of its numbered parameters.
constexpr const char* kLatestId =
    "SELECT notification_id FROM sailfish_notifications WHERE chat_id = ?1"
    " ORDER BY notification_id DESC LIMIT 1";
// Has the same condition as kDeleteTaken; change both together, or the ids reported stop matching
// the rows removed.
constexpr const char* kSelectTaken =
    "SELECT notification_id FROM sailfish_notifications WHERE chat_id = ?1 OR notification_id = ?2";
constexpr const char* kDeleteTaken =
    "DELETE FROM sailfish_notifications WHERE chat_id = ?1 OR notification_id = ?2";
constexpr const char* kInsert =
    "INSERT INTO sailfish_notifications (notification_id, chat_id, message_id) VALUES (?1, ?2, ?3)";
constexpr const char* kIdsForChat =
    "SELECT notification_id FROM sailfish_notifications WHERE chat_id = ?1";
constexpr const char* kIdsAndMessagesForChat =
    "SELECT notification_id, message_id FROM sailfish_notifications WHERE chat_id = ?1";
constexpr const char* kAllIds = "SELECT notification_id FROM sailfish_notifications";
constexpr const char* kDeleteId = "DELETE FROM sailfish_notifications WHERE notification_id = ?1";

}  // namespace

// The functions handed to the pool capture by reference: they run while this coroutine waits.

rt::Task<base::Result<std::optional<std::uint32_t>>> Records::latest_id(std::string chat_id) {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::uint32_t>> {
        // Latest means the numerically highest id, not the row written last. A chat without rows
        // gives nullopt.
        return sql::first(db, kLatestId, read_id, chat_id);
      });
}

rt::Task<base::Result<NotificationIds>> Records::register_id(std::string chat_id,
                                                             std::uint32_t new_id,
                                                             std::string message_id) {
  co_return co_await pool_.transaction([&](SQLite::Database& db) -> base::Result<NotificationIds> {
    // The ids must be read before the delete, which would leave nothing to report.
    NotificationIds displaced = sql::collect(db, kSelectTaken, read_id, chat_id, stored(new_id));
    // The new id is now in use, so it must not be reported as displaced, whichever chat held it
    // before. If a chat holds 5 and 7 and registers 7, the result is {5}.
    std::erase(displaced, new_id);
    sql::execute(db, kDeleteTaken, chat_id, stored(new_id));
    sql::execute(db, kInsert, stored(new_id), chat_id, message_id);
    return displaced;
  });
}

rt::Task<base::Result<NotificationIds>> Records::ids_for_chat(std::string chat_id) {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<NotificationIds> {
    return sql::collect(db, kIdsForChat, read_id, chat_id);
  });
}

rt::Task<base::Result<NotificationIds>> Records::ids_for_messages(
    std::string chat_id, std::vector<std::string> message_ids) {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<NotificationIds> {
    // Fetches all of the chat's rows and filters them here, which keeps the SQL fixed however many
    // message ids are asked for.
    auto rows = sql::collect(
        db, kIdsAndMessagesForChat,
        [](SQLite::Statement& row) { return std::pair(read_id(row), sql::text(row, 1)); }, chat_id);
    NotificationIds ids;
    for (const auto& [id, message_id] : rows) {
      // The loop runs over rows, so a message id given twice does not repeat a result, and an
      // empty list matches nothing.
      if (std::ranges::find(message_ids, message_id) != message_ids.end()) ids.push_back(id);
    }
    return ids;
  });
}

rt::Task<base::Result<NotificationIds>> Records::all_ids() {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<NotificationIds> {
    return sql::collect(db, kAllIds, read_id);
  });
}

rt::Task<base::Result<void>> Records::delete_id(std::uint32_t id) {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    // An id with no row deletes nothing and still counts as success.
    sql::execute(db, kDeleteId, stored(id));
    return base::ok();
  });
}

}  // namespace tessarin_data::db::sailfish_notifications
