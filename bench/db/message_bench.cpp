// The message store on a real database file: storing received messages (one statement each,
// and batched in one transaction) and reading a history page of a chat in a database of one
// million messages. Each is set against raw SQLite doing the same work on the same table and
// indexes (a reused prepared statement with the row's values already built, a plain select of
// the stored columns), which is the limit the store can approach.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "support.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/message.hpp"
#include "tessarin_data/db/sql.hpp"

namespace {

namespace db = tessarin_data::db;
namespace message = tessarin_data::db::message;
using tessarin_core::models::ChatId;
using tessarin_core::models::MessageSender;
using tessarin_core::models::XmppMessage;

const std::string kAccount = "me@example.org";
constexpr int kChats = 100;
constexpr int kMillion = 1'000'000;

using tessarin_bench::block;
using tessarin_bench::Scratch;

template <class T>
T check(base::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A fresh migrated database with the account.
struct Database {
  Scratch scratch;
  db::Pool pool = check(block(db::open_uncached()));

  Database() {
    check(block(pool.run([&](SQLite::Database& conn) -> base::Result<void> {
      db::sql::execute(conn, "INSERT INTO accounts (jid) VALUES (?1)", kAccount);
      return base::ok();
    })));
  }
  ~Database() { block(pool.close()); }
};

// A received chat message as the inbound pipeline stores it: uid, stanza and origin ids.
XmppMessage received(std::int64_t n) {
  const std::string chat = "contact" + std::to_string(n % kChats) + "@example.org";
  XmppMessage m{.id = "uid-" + std::to_string(n), .chat_id = ChatId::from_str(chat).value()};
  m.sender_id = MessageSender::from_str(chat).value();
  m.stanza_id = "stanza-" + std::to_string(n);
  m.origin_id = "origin-" + std::to_string(n);
  m.text = "hello there, this is message number " + std::to_string(n);
  m.timestamp_unix = 1'700'000'000 + n / 4;  // four messages share each second
  m.kind = "chat";
  m.msg_type = tessarin_core::enums::MessageType::Text;
  m.encryption_state = tessarin_core::enums::MessageEncryptionState::Plaintext;
  return m;
}

// The raw insert: the store's statement, prepared once, with values computed beforehand.
struct RawInsert {
  explicit RawInsert(SQLite::Database& conn)
      : statement(conn,
                  "INSERT OR IGNORE INTO messages (uid, account, chat_id, sender, sender_name,"
                  " body, ts, is_outgoing, edited, encryption_state, stanza_id, origin_id,"
                  " reply_to_id, reply_to_text, send_status, read_receipt, msg_type, media_url,"
                  " media_meta, is_from_archive, encryption_mode, mentions, occupant_id,"
                  " is_client_feedback, feedback_kind, feedback_severity, feedback_action_target)"
                  " VALUES (?1, ?2, ?3, ?4, '', ?5, ?6, 0, 0, 'Plaintext', ?7, ?8, '', '', 'None',"
                  " 'None', 'Text', '', ?9, 0, 'plaintext', '', '', 0, 'generic', 'quiet', NULL)") {
  }

  void insert(const XmppMessage& m, const std::string& meta) {
    statement.reset();
    db::sql::bind(statement, m.id, kAccount, m.chat_id.str(), m.sender_str(), m.text,
                  m.timestamp_unix, m.stanza_id, m.origin_id, meta);
    statement.exec();
  }

  SQLite::Statement statement;
};

void BM_InsertReceived(benchmark::State& state) {
  Database database;
  std::int64_t n = 0;
  for (auto _ : state) {
    if (!check(block(message::insert_message(database.pool, kAccount, received(n++))))) {
      throw std::runtime_error("not inserted");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertReceived)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_InsertReceivedRaw(benchmark::State& state) {
  Database database;
  const std::string meta = message::media_meta_json(received(0));
  std::int64_t n = 0;
  check(block(database.pool.run([&](SQLite::Database& conn) -> base::Result<void> {
    RawInsert raw(conn);
    // The record is built inside the loop, as the store's benchmark builds it too.
    for (auto _ : state) raw.insert(received(n++), meta);
    return base::ok();
  })));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertReceivedRaw)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Batches of 1000 received messages, each batch in one transaction.
constexpr int kBatch = 1000;

void BM_InsertReceivedBatch(benchmark::State& state) {
  Database database;
  std::int64_t n = 0;
  for (auto _ : state) {
    check(block(database.pool.transaction([&](SQLite::Database& conn) -> base::Result<void> {
      for (int i = 0; i < kBatch; ++i) message::insert_message(conn, kAccount, received(n++));
      return base::ok();
    })));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_InsertReceivedBatch)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_InsertReceivedBatchRaw(benchmark::State& state) {
  Database database;
  const std::string meta = message::media_meta_json(received(0));
  std::int64_t n = 0;
  for (auto _ : state) {
    check(block(database.pool.transaction([&](SQLite::Database& conn) -> base::Result<void> {
      RawInsert raw(conn);
      for (int i = 0; i < kBatch; ++i) raw.insert(received(n++), meta);
      return base::ok();
    })));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_InsertReceivedBatchRaw)->UseRealTime()->Unit(benchmark::kMillisecond);

// One database of a million received messages in 100 chats, made once for the page benchmarks.
Database& million() {
  static std::unique_ptr<Database> database = [] {
    auto made = std::make_unique<Database>();
    const std::string meta = message::media_meta_json(received(0));
    for (std::int64_t start = 0; start < kMillion; start += 100'000) {
      check(block(made->pool.transaction([&](SQLite::Database& conn) -> base::Result<void> {
        RawInsert raw(conn);
        for (std::int64_t n = start; n < start + 100'000; ++n) raw.insert(received(n), meta);
        return base::ok();
      })));
    }
    // As at every start of the application, the write-ahead log is checkpointed.
    check(block(made->pool.run([&](SQLite::Database& conn) -> base::Result<void> {
      conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      return base::ok();
    })));
    return made;
  }();
  return *database;
}

// The page before a message in the middle of a chat of 10000 messages; four messages share a
// second, so the anchor's time has neighbours on both sides.
const XmppMessage& anchor() {
  static const XmppMessage m = received(kMillion / 2 + 2 * kChats);
  return m;
}

void BM_HistoryPage(benchmark::State& state) {
  Database& database = million();
  const message::PageAnchor page{anchor().timestamp_unix, anchor().id, state.range(0)};
  const std::string chat = anchor().chat_id.str();
  for (auto _ : state) {
    auto messages =
        check(block(message::load_messages_before(database.pool, kAccount, chat, page)));
    if (messages.size() != static_cast<std::size_t>(state.range(0))) {
      throw std::runtime_error("short page");
    }
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_HistoryPage)->Arg(50)->Arg(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same page on a connection the caller holds: without the hop to the pool's thread.
void BM_HistoryPageOnConnection(benchmark::State& state) {
  Database& database = million();
  const message::PageAnchor page{anchor().timestamp_unix, anchor().id, state.range(0)};
  const std::string chat = anchor().chat_id.str();
  check(block(database.pool.run([&](SQLite::Database& conn) -> base::Result<void> {
    for (auto _ : state) {
      auto messages = message::load_messages_before(conn, kAccount, chat, page);
      benchmark::DoNotOptimize(messages);
    }
    return base::ok();
  })));
}
BENCHMARK(BM_HistoryPageOnConnection)
    ->Arg(50)
    ->Arg(200)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The page's statement on one prepared statement, stepping the rows without mapping them:
// `columns` is the plain stored columns (the limit) or the store's select list.
void history_page_sql(benchmark::State& state, const std::string& columns) {
  Database& database = million();
  const std::string chat = anchor().chat_id.str();
  check(block(database.pool.run([&](SQLite::Database& conn) -> base::Result<void> {
    SQLite::Statement query(
        conn, "SELECT " + columns +
                  " FROM messages WHERE account = ?1 AND chat_id = ?2"
                  " AND attached_to = '' AND (ts < ?3 OR (ts = ?3 AND rowid < (SELECT rowid"
                  " FROM messages WHERE account = ?1 AND uid = ?4)))"
                  " ORDER BY ts DESC, rowid DESC LIMIT ?5");
    for (auto _ : state) {
      query.reset();
      db::sql::bind(query, kAccount, chat, anchor().timestamp_unix, anchor().id, state.range(0));
      std::size_t rows = 0;
      while (query.executeStep()) {
        benchmark::DoNotOptimize(query.getColumn(5).getText());
        ++rows;
      }
      if (rows != static_cast<std::size_t>(state.range(0))) throw std::runtime_error("short page");
    }
    return base::ok();
  })));
}

void BM_HistoryPageRaw(benchmark::State& state) {
  history_page_sql(state,
                   "uid, chat_id, sender, sender_name, occupant_id, body, ts, is_outgoing, edited,"
                   " stanza_id, origin_id, reply_to_id, reply_to_text, send_status, read_receipt,"
                   " msg_type, encryption_state, encryption_mode, media_url, media_meta, mentions,"
                   " retracted, retracted_by, retraction_reason, is_client_feedback, feedback_kind,"
                   " feedback_severity, feedback_action_target");
}
BENCHMARK(BM_HistoryPageRaw)->Arg(50)->Arg(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HistoryPageStoreSql(benchmark::State& state) {
  history_page_sql(state, message::MESSAGE_COLUMNS);
}
BENCHMARK(BM_HistoryPageStoreSql)->Arg(50)->Arg(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
