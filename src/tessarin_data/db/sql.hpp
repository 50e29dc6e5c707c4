#pragma once

// Statements with bound values, for the functions that stores run on a pool's connection.
// Every value is bound, as ?1, ?2, ... in the order given; no value is ever spliced into the
// SQL text. A std::optional binds NULL when empty, a bool 1 or 0, any text as text. Errors are
// thrown as SQLite::Exception, which Pool::run turns into the Result's error. Include this in
// store sources only (it brings SQLiteCpp in).
//
// Preparing a statement costs about as much as running a small one, so every connection of a
// pool keeps the statements it prepared (StatementCache) and execute(), collect(), first() and
// Prepared take them from there.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "tessarin_data/db/write_gate.hpp"

struct sqlite3_stmt;

namespace tessarin_data::db::sql {

// Bytes bound as a blob without a copy: the statement is reset and its values unbound before
// the bytes may go, so secrets are not duplicated into SQLite's memory.
struct Blob {
  std::span<const std::uint8_t> bytes;
};

namespace detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
void bind_value(SQLite::Statement& statement, int index, const T& value) {
  if constexpr (kIsOptional<T>) {
    if (value) {
      bind_value(statement, index, *value);
    } else {
      statement.bind(index);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    statement.bind(index, value ? 1 : 0);
  } else if constexpr (std::is_same_v<T, Blob>) {
    static constexpr std::uint8_t kEmpty = 0;
    // A null pointer would bind NULL: an empty blob needs a valid one.
    statement.bindNoCopy(index, value.bytes.empty() ? &kEmpty : value.bytes.data(),
                         static_cast<int>(value.bytes.size()));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    statement.bind(index, std::string(std::string_view(value)));
  } else {
    statement.bind(index, value);
  }
}

}  // namespace detail

// The prepared statements of one connection, kept while it lives and found again by their
// text; the least recently used one gives way when `capacity` are kept. A pool's worker keeps
// one for its connection and, with a Use, makes it its thread's cache while it serves. Destroy
// it before its connection (the connection cannot close with statements left).
class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  explicit StatementCache(SQLite::Database& db, std::size_t capacity = kCapacity);
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

  // Makes the cache the calling thread's while the Use lives.
  class Use {
   public:
    explicit Use(StatementCache& cache);
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use();

   private:
    StatementCache* previous_;
  };

  // The statements kept now.
  std::size_t size() const { return entries_.size(); }

 private:
  friend class Prepared;

  struct Entry {
    std::optional<SQLite::Statement> statement;
    sqlite3_stmt* handle = nullptr;
    bool in_use = false;
    std::uint64_t last_used = 0;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };

  // The calling thread's cache when it belongs to `db`; null otherwise.
  static StatementCache* of(const SQLite::Database& db);
  // The statement for `text`, marked in use; null when the kept one is in use already (a
  // statement run inside the reading of another with the same text).
  SQLite::Statement* take(std::string_view text, Entry*& entry);
  // Resets the statement and unbinds its values for the next user.
  static void give_back(Entry& entry) noexcept;

  SQLite::Database& db_;
  const std::size_t capacity_;
  std::uint64_t uses_ = 0;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
};

// One statement on `db`: the connection's kept one when this thread serves it with a cache
// (inside a pool's run()), else one prepared for this use alone. A kept statement is reset and
// its values unbound when the Prepared ends. A statement that writes holds the connection's
// WriteTurn while the Prepared lives (outside a transaction it is a transaction of its own).
class Prepared {
 public:
  Prepared(SQLite::Database& db, std::string_view text);
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared();

  SQLite::Statement& operator*() { return *statement_; }
  SQLite::Statement* operator->() { return statement_; }
  // SQLite's own handle of the statement, for reading many columns of many rows without
  // SQLiteCpp's column objects; stepped and reset through the statement above.
  sqlite3_stmt* handle() const { return handle_; }

 private:
  // Given up last, once the statement is reset and its write committed.
  std::optional<WriteTurn> turn_;
  StatementCache::Entry* entry_ = nullptr;
  std::optional<SQLite::Statement> own_;
  SQLite::Statement* statement_ = nullptr;
  sqlite3_stmt* handle_ = nullptr;
};

// Binds the values as ?1, ?2, ...
template <class... Values>
void bind(SQLite::Statement& statement, const Values&... values) {
  int index = 0;
  (detail::bind_value(statement, ++index, values), ...);
}

// Runs a statement that gives no rows; returns the number of rows it changed.
template <class... Values>
int execute(SQLite::Database& db, const char* text, const Values&... values) {
  Prepared statement(db, text);
  bind(*statement, values...);
  return statement->exec();
}

// Every row of a query, each read by `read(statement)`.
template <class Read, class... Values>
auto collect(SQLite::Database& db, const char* text, Read read, const Values&... values) {
  Prepared query(db, text);
  bind(*query, values...);
  std::vector<std::invoke_result_t<Read&, SQLite::Statement&>> rows;
  while (query->executeStep()) rows.push_back(read(*query));
  return rows;
}

// The first row of a query read by `read(statement)`, or none.
template <class Read, class... Values>
auto first(SQLite::Database& db, const char* text, Read read, const Values&... values)
    -> std::optional<std::invoke_result_t<Read&, SQLite::Statement&>> {
  Prepared query(db, text);
  bind(*query, values...);
  if (!query->executeStep()) return std::nullopt;
  return read(*query);
}

// The most values one statement of a bulk lookup binds. SQLite refuses a statement with more
// than its limit of bound values (32,766 on Debian 12), so a list of any length is looked up
// in statements of at most this many values each.
inline constexpr std::size_t kMaxBulkValues = 500;

// "?, ?, ..." for `count` values.
std::string placeholders(std::size_t count);

// Calls `run(chunk)` for consecutive slices of `items` (a span), each small enough that a
// statement binding `fixed` values besides the slice stays within kMaxBulkValues.
template <class T, class Run>
void for_each_chunk(std::span<T> items, std::size_t fixed, Run run) {
  const std::size_t per_statement = kMaxBulkValues - fixed;
  for (std::size_t start = 0; start < items.size(); start += per_statement) {
    run(items.subspan(start, std::min(per_statement, items.size() - start)));
  }
}

// Column readers for collect() and first().
inline std::string text(SQLite::Statement& row, int column) {
  return row.getColumn(column).getString();
}
inline std::int64_t integer(SQLite::Statement& row, int column) {
  return row.getColumn(column).getInt64();
}
// A sum or count: a negative value reads as 0.
inline std::uint64_t count(SQLite::Statement& row, int column) {
  const std::int64_t value = row.getColumn(column).getInt64();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}
inline std::optional<std::string> optional_text(SQLite::Statement& row, int column) {
  if (row.getColumn(column).isNull()) return std::nullopt;
  return row.getColumn(column).getString();
}
inline std::optional<std::int64_t> optional_integer(SQLite::Statement& row, int column) {
  if (row.getColumn(column).isNull()) return std::nullopt;
  return row.getColumn(column).getInt64();
}

}  // namespace tessarin_data::db::sql
