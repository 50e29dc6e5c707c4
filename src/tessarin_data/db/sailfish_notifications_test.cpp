#include "tessarin_data/db/sailfish_notifications.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::sailfish_notifications {
namespace {
namespace sailfish_notifications_test {

using Row = std::pair<std::string, std::string>;  // chat id, message id

class SailfishNotifications : public test_support::DatabaseTest {
 protected:
  Records& records() {
    if (!records_) records_.emplace(pool());
    return *records_;
  }

  template <class T>
  T run(rt::Task<base::Result<T>> task) {
    auto result = block(std::move(task));
    if (!result) throw std::runtime_error(result.error().to_string());
    return std::move(*result);
  }

  // Every id, in id order (the query itself promises no order).
  NotificationIds all_ids() {
    auto ids = run(records().all_ids());
    std::ranges::sort(ids);
    return ids;
  }

  // The rows as stored, by id.
  std::map<std::int64_t, Row> rows() {
    return run(pool().run([](SQLite::Database& db) -> base::Result<std::map<std::int64_t, Row>> {
      std::map<std::int64_t, Row> out;
      SQLite::Statement query(
          db, "SELECT notification_id, chat_id, message_id FROM sailfish_notifications");
      while (query.executeStep()) {
        out[query.getColumn(0).getInt64()] = {query.getColumn(1).getString(),
                                              query.getColumn(2).getString()};
      }
      return out;
    }));
  }

  std::optional<Records> records_;
};

TEST_F(SailfishNotifications, RegisteringKeepsOneRowPerChat) {
  EXPECT_EQ(run(records().latest_id("a")), std::nullopt);
  EXPECT_EQ(run(records().register_id("a", 1, "m1")), NotificationIds{});
  EXPECT_EQ(run(records().register_id("b", 2, "m1")), NotificationIds{});
  EXPECT_EQ(run(records().latest_id("a")), 1u);

  // A new id for the chat displaces its old one; the same id displaces nothing.
  EXPECT_EQ(run(records().register_id("a", 3, "m2")), NotificationIds{1});
  EXPECT_EQ(run(records().register_id("a", 3, "m3")), NotificationIds{});
  // An id that another chat's stale row holds is taken over, not displaced.
  EXPECT_EQ(run(records().register_id("c", 2, "m9")), NotificationIds{});
  EXPECT_EQ(rows(), (std::map<std::int64_t, Row>{{2, {"c", "m9"}}, {3, {"a", "m3"}}}));

  // The empty chat id is a chat like any other; ids beyond 31 bits are stored zero-extended.
  EXPECT_EQ(run(records().register_id("", 0xFFFFFFF0u, "x")), NotificationIds{});
  EXPECT_EQ(rows().at(0xFFFFFFF0), Row("", "x"));
  EXPECT_EQ(run(records().latest_id("")), 0xFFFFFFF0u);
}

TEST_F(SailfishNotifications, ListsAndDeletes) {
  // Rows as an older run may have left them, several for one chat.
  exec(
      "INSERT INTO sailfish_notifications (notification_id, chat_id, message_id) VALUES "
      "(5, 'a', 'm1'), (6, 'a', 'm2'), (7, 'a', 'm3'), (8, 'b', 'm1')");
  EXPECT_EQ(run(records().latest_id("a")), 7u);
  EXPECT_EQ(run(records().ids_for_chat("a")), (NotificationIds{5, 6, 7}));
  EXPECT_EQ(run(records().ids_for_messages("a", {"m3", "m1", "m9"})), (NotificationIds{5, 7}));
  EXPECT_EQ(run(records().ids_for_messages("a", {})), NotificationIds{});
  EXPECT_EQ(all_ids(), (NotificationIds{5, 6, 7, 8}));

  ASSERT_TRUE(block(records().delete_id(6)));
  ASSERT_TRUE(block(records().delete_id(42)));  // nothing to delete
  EXPECT_EQ(run(records().ids_for_chat("a")), (NotificationIds{5, 7}));

  // Registering for the chat displaces all of its rows, in row order.
  EXPECT_EQ(run(records().register_id("a", 9, "m4")), (NotificationIds{5, 7}));
  EXPECT_EQ(all_ids(), (NotificationIds{8, 9}));
}

TEST_F(SailfishNotifications, AFailedRegistrationChangesNothing) {
  run(records().register_id("a", 1, "m1"));
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON sailfish_notifications "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = block(records().register_id("a", 2, "m2"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "refused");
  EXPECT_EQ(rows(), (std::map<std::int64_t, Row>{{1, {"a", "m1"}}}));  // the delete rolled back
}

}  // namespace sailfish_notifications_test
}  // namespace
}  // namespace tessarin_data::db::sailfish_notifications
