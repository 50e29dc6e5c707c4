/*
 * Hands out prepared SQLite statements, reusing those kept for the connection that the calling
 * thread serves. A Prepared asks the thread's current cache for its text and prepares a statement
 * of its own when no cache matches the connection or the kept statement is in use. If the
 * statement can write, it then takes a WriteTurn. The thread-local pointer set by
 * StatementCache::Use links the two, so a Use has to be alive on the same thread for a statement
 * to be kept.
 */
#include "tessarin_data/db/sql.hpp"

#include <algorithm>
#include <vector>

#include <sqlite3.h>

namespace tessarin_data::db::sql {
namespace {

thread_local StatementCache* current_cache = nullptr;

std::vector<sqlite3_stmt*> statements_of(sqlite3* db) {
  std::vector<sqlite3_stmt*> out;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
    out.push_back(s);
  }
  return out;
}

// Prepares `text` and finds the handle that SQLiteCpp keeps to itself: of the connection's
// statements, the one that was not there before. One thread at a time uses a connection, so
// no other statement appears meanwhile.
SQLite::Statement prepare(SQLite::Database& db, std::string_view text, sqlite3_stmt*& handle) {
  const std::vector<sqlite3_stmt*> before = statements_of(db.getHandle());
  SQLite::Statement statement(db, std::string(text));
  for (sqlite3_stmt* s : statements_of(db.getHandle())) {
    if (std::ranges::find(before, s) == before.end()) handle = s;
  }
  return statement;
}

}  // namespace

StatementCache::StatementCache(SQLite::Database& db, std::size_t capacity)
    : db_(db), capacity_(std::max<std::size_t>(capacity, 1)) {}

StatementCache::~StatementCache() = default;

StatementCache::Use::Use(StatementCache& cache) : previous_(current_cache) {
  current_cache = &cache;
}

StatementCache::Use::~Use() {
  current_cache = previous_;
}

StatementCache* StatementCache::of(const SQLite::Database& db) {
  StatementCache* cache = current_cache;
  // Comparing SQLite's handles keeps a second connection used on this thread from getting a
  // statement that belongs to the first.
  return cache && cache->db_.getHandle() == db.getHandle() ? cache : nullptr;
}

SQLite::Statement* StatementCache::take(std::string_view text, Entry*& entry) {
  auto found = entries_.find(text);
  if (found == entries_.end()) {
    // Prepared first: a text that does not prepare changes nothing kept.
    sqlite3_stmt* handle = nullptr;
    SQLite::Statement statement = prepare(db_, text, handle);
    if (entries_.size() >= capacity_) {
      // Entries in use are passed over, since a Prepared still points at them; when all are in
      // use, nothing is erased and the map grows past capacity_.
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->second.in_use &&
            (oldest == entries_.end() || it->second.last_used < oldest->second.last_used)) {
          oldest = it;
        }
      }
      if (oldest != entries_.end()) entries_.erase(oldest);
    }
    found = entries_.emplace(std::string(text), Entry{}).first;
    found->second.statement.emplace(std::move(statement));
    found->second.handle = handle;
  } else if (found->second.in_use) {
    return nullptr;
  }
  // Pointers to map elements survive rehashing, so a nested use may add entries while this one is
  // held.
  entry = &found->second;
  entry->in_use = true;
  entry->last_used = ++uses_;
  return &*entry->statement;
}

void StatementCache::give_back(Entry& entry) noexcept {
  // tryReset returns the error of a failed step where reset would throw it, which a noexcept
  // function cannot let out.
  entry.statement->tryReset();
  try {
    entry.statement->clearBindings();
  } catch (const SQLite::Exception&) {
    // sqlite3_clear_bindings does not fail; the next user binds every value anyway.
  }
  entry.in_use = false;
}

Prepared::Prepared(SQLite::Database& db, std::string_view text) {
  if (StatementCache* cache = StatementCache::of(db)) statement_ = cache->take(text, entry_);
  if (statement_) {
    handle_ = entry_->handle;
  } else {
    statement_ = &own_.emplace(prepare(db, text, handle_));
  }
  if (sqlite3_stmt_readonly(handle_) != 0) return;
  try {
    turn_.emplace(db);
  } catch (...) {
    // The destructor does not run when the constructor throws, so without this the entry would
    // stay in use for good.
    if (entry_) StatementCache::give_back(*entry_);
    throw;
  }
}

Prepared::~Prepared() {
  if (entry_) StatementCache::give_back(*entry_);
}

std::string placeholders(std::size_t count) {
  std::string text;
  text.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

}  // namespace tessarin_data::db::sql
