#include "tessarin_data/db/sql.hpp"

#include <algorithm>

namespace tessarin_data::db::sql {
namespace {

thread_local StatementCache* current_cache = nullptr;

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
  return cache && cache->db_.getHandle() == db.getHandle() ? cache : nullptr;
}

SQLite::Statement* StatementCache::take(std::string_view text, Entry*& entry) {
  auto found = entries_.find(text);
  if (found == entries_.end()) {
    // Prepared first: a text that does not prepare changes nothing kept.
    SQLite::Statement statement(db_, std::string(text));
    if (entries_.size() >= capacity_) {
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
  } else if (found->second.in_use) {
    return nullptr;
  }
  entry = &found->second;
  entry->in_use = true;
  entry->last_used = ++uses_;
  return &*entry->statement;
}

void StatementCache::give_back(Entry& entry) noexcept {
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
  if (!statement_) statement_ = &own_.emplace(db, std::string(text));
}

Prepared::~Prepared() {
  if (entry_) StatementCache::give_back(*entry_);
}

}  // namespace tessarin_data::db::sql
