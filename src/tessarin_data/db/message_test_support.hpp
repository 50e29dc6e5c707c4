#pragma once

// A fixture for the message store's tests: a migrated `tessarin.db` in a throw-away directory
// with the account "me@x", message records to store, and reads of single columns.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tessarin_core/models/message.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::message::test_support {

using tessarin_core::models::ChatId;
using tessarin_core::models::MessageSender;
using tessarin_core::models::XmppMessage;

inline const std::string kAccount = "me@x";

// A message of `chat` with uid `id`, sent by `sender` (none when empty) at `ts`.
inline XmppMessage message(const std::string& chat, const std::string& id, std::int64_t ts = 100,
                           const std::string& sender = "") {
  XmppMessage m{.id = id, .chat_id = ChatId::from_str(chat).value()};
  if (!sender.empty()) m.sender_id = MessageSender::from_str(sender).value();
  m.text = "body " + id;
  m.timestamp_unix = ts;
  m.msg_type = tessarin_core::enums::MessageType::Text;
  return m;
}

class MessageStoreTest : public db::test_support::DatabaseTest {
 protected:
  MessageStoreTest() { exec("INSERT INTO accounts (jid) VALUES ('me@x')"); }

  // Runs a store function on a connection of the pool; fails the test on an error.
  template <class F>
  auto run(F function) {
    using T = std::invoke_result_t<F&, SQLite::Database&>;
    if constexpr (std::is_void_v<T>) {
      run([&](SQLite::Database& db) {
        function(db);
        return true;
      });
    } else {
      auto result =
          block(pool().run([&](SQLite::Database& db) -> base::Result<T> { return function(db); }));
      if (!result) throw std::runtime_error(result.error().to_string());
      return std::move(*result);
    }
  }

  bool insert(const XmppMessage& m) {
    return run([&](SQLite::Database& db) { return insert_message(db, kAccount, m); });
  }

  // A column of the account's row with this uid, as text (none without a row or for NULL).
  std::optional<std::string> column(const std::string& uid, const std::string& name) {
    return query_text("SELECT " + name + " FROM messages WHERE account = 'me@x' AND uid = '" + uid +
                      "'");
  }
  std::optional<std::string> count(const std::string& table) {
    return query_text("SELECT COUNT(*) FROM " + table);
  }
};

}  // namespace tessarin_data::db::message::test_support
