// The chat list on a real database file of 1,000 chats over one million messages: 700 contacts
// with roster entries and two presence rows each (one of them with an entity capability), 300
// rooms with autojoin bookmarks, 20 more autojoin bookmarks without a chat row, 20 pins and a
// few encrypted chats. load_chats is timed against the same statement stepped through raw
// SQLite on the same connection in the same iteration (counters "<path>_us" and
// "store/raw"); recording the chat of one received message is timed alone. Run with
// --benchmark_repetitions=5 for ranges (the "min" and "max" rows).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "support.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_data/db/chat_record.hpp"
#include "tessarin_data/db/sql.hpp"

namespace {

namespace db = tessarin_data::db;
namespace chat = tessarin_data::db::chat;
using tessarin_core::models::ChatId;
using tessarin_core::models::MessageSender;
using tessarin_core::models::XmppMessage;

using tessarin_bench::block;
using tessarin_bench::check;
using tessarin_bench::Clock;
using tessarin_bench::PathTimes;
using tessarin_bench::ranged;

const std::string kAccount = "me@example.org";
// The fill script writes 700, 999 and the name patterns out as literals, so a change here must be
// made there too. BM_RecordChatFromMessage uses this value to stay within contact0 to contact699,
// the contacts that have a chat.
constexpr int kContacts = 700;
constexpr int kRooms = 300;

// The chats, their neighbours and the messages, written by SQLite itself.
constexpr const char* kFill = R"(
INSERT INTO accounts (jid) VALUES ('me@example.org');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO chats (account, id, is_group, name, room_nick, unread_count, last_read_ts)
SELECT 'me@example.org',
       CASE WHEN i < 700 THEN 'contact' || i || '@example.org'
            ELSE 'room' || i || '@conference.example.org' END,
       i >= 700, CASE WHEN i >= 700 AND i % 2 = 0 THEN 'Room ' || i ELSE '' END,
       CASE WHEN i >= 700 THEN 'me' END, i % 7, 1700000000 + i * 900
FROM n;
INSERT INTO roster (account, jid, name, subscription)
SELECT account, id, 'Contact ' || substr(id, 8), 'both' FROM chats WHERE is_group = 0;
INSERT INTO contact_presence (account, jid, resource, status, client_name, caps_ver)
SELECT account, id, 'phone', 'available', 'Phone client', 'ver-phone' FROM chats
WHERE is_group = 0;
INSERT INTO contact_presence (account, jid, resource, status, client_name, caps_ver)
SELECT account, id, 'desktop', 'away', 'Desktop client', 'ver-desktop' FROM chats
WHERE is_group = 0;
INSERT INTO entity_caps (account, ver, feature) VALUES
  ('me@example.org', 'ver-phone', 'urn:xmpp:attention:0'),
  ('me@example.org', 'ver-phone', 'urn:xmpp:receipts'),
  ('me@example.org', 'ver-desktop', 'urn:xmpp:receipts');
INSERT INTO bookmarks (account, room_jid, name, nick, autojoin)
SELECT account, id, 'Bookmark ' || id, 'me', 1 FROM chats WHERE is_group = 1;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19)
INSERT INTO bookmarks (account, room_jid, name, nick, autojoin)
SELECT 'me@example.org', 'pending' || i || '@conference.example.org', 'Pending', 'me', 1 FROM n;
INSERT INTO pinned_chats (account, chat_id)
SELECT account, id FROM chats WHERE rowid % 50 = 0;
INSERT INTO chat_encryption (account, chat_id, mode)
SELECT account, id, 'omemo2' FROM chats WHERE rowid % 10 = 0;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)
INSERT INTO messages (account, uid, chat_id, sender, sender_name, body, ts, is_outgoing,
                      stanza_id, read_receipt, send_status, msg_type)
SELECT 'me@example.org', 'uid-' || i,
       CASE WHEN i % 1000 < 700 THEN 'contact' || (i % 1000) || '@example.org'
            ELSE 'room' || (i % 1000) || '@conference.example.org' END,
       'sender', 'Sender', 'message number ' || i, 1700000000 + i, i % 3 = 0, 'stanza-' || i,
       CASE WHEN i % 3 = 0 THEN 'Delivered' ELSE 'None' END,
       'None', 'Text'
FROM n;
UPDATE chats SET (last_message, last_ts, last_message_type) = (SELECT body, ts, msg_type
  FROM messages WHERE account = chats.account AND chat_id = chats.id
  ORDER BY ts DESC LIMIT 1);
)";

using Database = tessarin_bench::FilledDatabase;

Database& database() {
  // Filling in a million messages is slow, so it happens once, on the first call, and both
  // benchmarks share the result. Messages recorded by one stay in the file for the other, but they
  // go to existing chats, so the number of chats does not change.
  static std::unique_ptr<Database> made = std::make_unique<Database>(kFill);
  return *made;
}

// The load_chats statement: the chat list query with the chat list's order.
const std::string& load_chats_statement() {
  // Pinned chats come first, then the latest activity; a chat without a timestamp counts as 0 and
  // sinks to the end of its group. The id settles ties, which makes the order the same on each
  // run.
  static const std::string text = std::string(chat::CHAT_LIST_QUERY) +
                                  " WHERE c.account = ?1 AND c.closed = 0"
                                  " ORDER BY pinned DESC, COALESCE(c.last_ts, 0) DESC, c.id ASC";
  return text;
}

// The two round lambdas hold references to this coroutine's locals, so the rounds must be awaited
// to the end before it returns.
rt::Task<void> load_rounds(benchmark::State& state, Database& data) {
  PathTimes times;
  // Prepared in the first raw round and kept for the later ones. A statement belongs to the
  // connection it was prepared on, so this relies on the pool running each round on that same
  // connection.
  sqlite3_stmt* raw = nullptr;
  std::size_t listed = 0;
  const auto store_round = [&]() -> rt::Task<void> {
    const auto start = Clock::now();
    auto load = chat::load_chats(data.pool, kAccount);
    auto chats = check(co_await std::move(load));
    // Only the store round sets the iteration time; the raw round feeds the counters alone, so the
    // time column shows load_chats by itself.
    state.SetIterationTime(times.add("store", start));
    listed = chats.size();
  };
  const auto raw_round = [&]() -> rt::Task<void> {
    auto stepped = co_await data.pool.run([&](SQLite::Database& conn) -> base::Result<void> {
      if (!raw) {
        if (sqlite3_prepare_v2(conn.getHandle(), load_chats_statement().c_str(), -1, &raw,
                               nullptr) != SQLITE_OK) {
          throw std::runtime_error(sqlite3_errmsg(conn.getHandle()));
        }
      }
      // The clock starts inside the pool's callback and after the prepare, so the raw figure holds
      // neither the hand-off to the connection nor the compiling of the SQL, while the store's
      // figure includes its whole awaited call.
      const auto start = Clock::now();
      sqlite3_bind_text(raw, 1, kAccount.c_str(), -1, SQLITE_STATIC);
      // Reading the size of the first column touches each row, and the count gives the loop a
      // result that DoNotOptimize can keep alive.
      std::size_t rows = 0;
      while (sqlite3_step(raw) == SQLITE_ROW) rows += sqlite3_column_bytes(raw, 0) > 0;
      // A statement that has been stepped must be reset before the next round can bind the account
      // to it again.
      sqlite3_reset(raw);
      times.add("raw", start);
      benchmark::DoNotOptimize(rows);
      return base::ok();
    });
    check(std::move(stepped));
  };
  auto rounds = tessarin_bench::take_turns(state, store_round, raw_round);
  co_await std::move(rounds);
  // SQLite will not fully close a connection that still has statements, so this one is finalised
  // through the pool while the connection is open. If no raw round ran, the pointer is null and
  // finalising does nothing.
  auto finalised = co_await data.pool.run([&](SQLite::Database&) -> base::Result<void> {
    sqlite3_finalize(raw);
    return base::ok();
  });
  check(std::move(finalised));
  // The 700 contacts and 300 rooms make 1,000 chats, and the 20 autojoin bookmarks without a chat
  // row are listed as well, which gives 1,020. The figure checked is that of the last store round.
  if (listed != 1000 + 20) throw std::runtime_error("unexpected chat count");
  times.report(state, {{"store", "raw"}});
}

void BM_LoadChats(benchmark::State& state) {
  block(load_rounds(state, database()));
}
BENCHMARK(BM_LoadChats)->Apply(ranged)->UseManualTime()->Unit(benchmark::kMillisecond);

// One received message recorded in its chat (a contact chat of about 1,000 messages).
void BM_RecordChatFromMessage(benchmark::State& state) {
  Database& data = database();
  std::int64_t n = 0;
  for (auto _ : state) {
    // The chats are taken in turn, so the writes spread over all contacts: n = 701 goes to
    // contact1 with the id bench-701.
    const std::string chat_id = "contact" + std::to_string(n % kContacts) + "@example.org";
    XmppMessage m{.id = "bench-" + std::to_string(n), .chat_id = ChatId::from_str(chat_id).value()};
    m.sender_id = MessageSender::from_str(chat_id).value();
    m.text = "a new message";
    m.msg_type = tessarin_core::enums::MessageType::Text;
    // The counter moves on only here, after the chat and the id have used it. The filled messages
    // end at 1,700,999,999, so a time from 1,800,000,000 on is later than any of them and the
    // recorded message is the newest of its chat.
    m.timestamp_unix = 1'800'000'000 + n++;
    // Building the message stays outside the clock; the span covers the call, the wait for the
    // pool and the write itself.
    const auto start = Clock::now();
    auto record =
        chat::record_chat_from_message(data.pool, kAccount, std::move(m), std::nullopt, true);
    check(block(std::move(record)));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordChatFromMessage)->Apply(ranged)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Guards the two constants against each other only. The script's row limit of 999 and its split at
// 700 are not checked here.
static_assert(kContacts + kRooms == 1000);

}  // namespace
