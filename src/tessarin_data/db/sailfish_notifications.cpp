#include "tessarin_data/db/sailfish_notifications.hpp"

#include <algorithm>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace tessarin_data::db::sailfish_notifications {
namespace {

std::int64_t stored(std::uint32_t id) {
  return static_cast<std::int64_t>(id);
}

std::uint32_t id_of(const SQLite::Column& column) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(column.getInt64()) & 0xFFFFFFFFu);
}

// The ids in the first column of every row of the query.
NotificationIds collect_ids(SQLite::Statement& query) {
  NotificationIds ids;
  while (query.executeStep()) ids.push_back(id_of(query.getColumn(0)));
  return ids;
}

}  // namespace

// The functions handed to the pool capture by reference: they run while this coroutine waits.

rt::Task<base::Result<std::optional<std::uint32_t>>> Records::latest_id(std::string chat_id) {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::uint32_t>> {
        SQLite::Statement query(db,
                                "SELECT notification_id FROM sailfish_notifications WHERE chat_id "
                                "= ?1 ORDER BY notification_id DESC LIMIT 1");
        query.bind(1, chat_id);
        if (!query.executeStep()) return std::nullopt;
        return id_of(query.getColumn(0));
      });
}

rt::Task<base::Result<NotificationIds>> Records::register_id(std::string chat_id,
                                                             std::uint32_t new_id,
                                                             std::string message_id) {
  co_return co_await pool_.transaction([&](SQLite::Database& db) -> base::Result<NotificationIds> {
    SQLite::Statement select(db,
                             "SELECT notification_id FROM sailfish_notifications WHERE "
                             "chat_id = ?1 OR notification_id = ?2");
    select.bind(1, chat_id);
    select.bind(2, stored(new_id));
    NotificationIds displaced = collect_ids(select);
    std::erase(displaced, new_id);

    SQLite::Statement remove(db,
                             "DELETE FROM sailfish_notifications WHERE chat_id = ?1 OR "
                             "notification_id = ?2");
    remove.bind(1, chat_id);
    remove.bind(2, stored(new_id));
    remove.exec();

    SQLite::Statement insert(db,
                             "INSERT INTO sailfish_notifications (notification_id, chat_id, "
                             "message_id) VALUES (?1, ?2, ?3)");
    insert.bind(1, stored(new_id));
    insert.bind(2, chat_id);
    insert.bind(3, message_id);
    insert.exec();
    return displaced;
  });
}

rt::Task<base::Result<NotificationIds>> Records::ids_for_chat(std::string chat_id) {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<NotificationIds> {
    SQLite::Statement query(
        db, "SELECT notification_id FROM sailfish_notifications WHERE chat_id = ?1");
    query.bind(1, chat_id);
    return collect_ids(query);
  });
}

rt::Task<base::Result<NotificationIds>> Records::ids_for_messages(
    std::string chat_id, std::vector<std::string> message_ids) {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<NotificationIds> {
    SQLite::Statement query(
        db, "SELECT notification_id, message_id FROM sailfish_notifications WHERE chat_id = ?1");
    query.bind(1, chat_id);
    NotificationIds ids;
    while (query.executeStep()) {
      if (std::ranges::find(message_ids, query.getColumn(1).getString()) != message_ids.end()) {
        ids.push_back(id_of(query.getColumn(0)));
      }
    }
    return ids;
  });
}

rt::Task<base::Result<NotificationIds>> Records::all_ids() {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<NotificationIds> {
    SQLite::Statement query(db, "SELECT notification_id FROM sailfish_notifications");
    return collect_ids(query);
  });
}

rt::Task<base::Result<void>> Records::delete_id(std::uint32_t id) {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    SQLite::Statement remove(db, "DELETE FROM sailfish_notifications WHERE notification_id = ?1");
    remove.bind(1, stored(id));
    remove.exec();
    return base::ok();
  });
}

}  // namespace tessarin_data::db::sailfish_notifications
