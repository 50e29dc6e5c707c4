#pragma once

// A pool of SQLite connections to one database, used from coroutines. Part of
// tessarin_data::db (include "tessarin_data/db.hpp" for the process-wide pools).
//
//   base::Result<std::int64_t> count = co_await pool.run(
//       [&](SQLite::Database& db) -> base::Result<std::int64_t> {
//         SQLite::Statement query(db, "SELECT COUNT(*) FROM chats WHERE account = ?1");
//         query.bind(1, account);
//         query.executeStep();
//         return query.getColumn(0).getInt64();
//       });
//
//   base::Result<void> saved = co_await pool.transaction(
//       [&](SQLite::Database& db) -> base::Result<void> { ...; return base::ok(); });
//
// Semantics:
// - Every connection has a worker thread of its own; run() hands the function to a free
//   connection's thread and resumes the caller on its own executor with the result. Callers
//   wait for a free connection first come, first served, at most the acquire time-out; a wait
//   longer than the slow-acquisition threshold is logged as a warning.
// - The function returns a base::Result<T> and captures by reference: it must be trivially
//   destructible (GCC 12 destroys closure temporaries of co_await expressions twice). An
//   SQLite::Exception that escapes it becomes that Result's error (its text is SQLite's
//   message), so store code needs no try blocks; any other exception is rethrown in the caller. A
//   failure to get a connection (time-out, closed pool, a new connection that does not open) is the
//   Result's error as well.
// - Once the function has started on its connection, the caller waits for its end even when
//   its task is aborted (the abort takes effect at the caller's next suspension), so the
//   function may refer to the caller's locals. An abort while still waiting for a connection
//   takes effect at once, and the function never runs.
// - A connection is opened when the pool is made; more are opened on demand, up to the
//   maximum, and kept until the pool closes. Each keeps the statements that the functions
//   prepare through tessarin_data/db/sql.hpp, for the functions after them. A function that leaves
//   a transaction open has it rolled back before the connection serves anyone else.
// - The connections of a pool take turns to write at the pool's write gate (write_gate.hpp):
//   one waits for another's transaction there and is woken as soon as it ends.
// - Handles are cheap to copy and all copies share the pool. The pool closes when close() is
//   called or the last handle is dropped; after close() every run() fails.
//
// SQLite's headers are not needed here: only the code inside the functions uses them.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/write_gate.hpp"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace tessarin_data::db {

// The error texts of a failed acquisition.
inline constexpr std::string_view kPoolTimedOut =
    "pool timed out while waiting for an open connection";
inline constexpr std::string_view kPoolClosed =
    "attempted to acquire a connection on a closed pool";

// Opens one new connection of a pool; runs on that connection's worker thread.
using ConnectionOpener = std::function<base::Result<SQLite::Database>()>;

struct PoolOptions {
  // Names the worker threads ("db-" + name) and the log lines of the pool.
  std::string name;
  ConnectionOpener open_connection;
  std::size_t max_connections = 4;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds slow_acquire_warning{2'000};
};

namespace detail {

class PoolCore;

// The caller's function, run on a connection's thread.
class Job {
 public:
  virtual void operator()(SQLite::Database& db) = 0;

 protected:
  ~Job() = default;
};

template <class F>
using RunResult = std::invoke_result_t<F&, SQLite::Database&>;

template <class T>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<base::Result<T>> = true;

// GCC 12 destroys a closure temporary of a co_await expression twice, which is harmless only
// when destroying it does nothing: functions capture by reference (they run while the caller
// waits, so the references stay valid).
template <class F>
concept DatabaseFunction =
    kIsResult<RunResult<F>> && std::is_trivially_destructible_v<std::remove_reference_t<F>>;

template <class F>
class JobFor final : public Job {
 public:
  explicit JobFor(F& function) : function_(function) {}
  void operator()(SQLite::Database& db) override { result.emplace(function_(db)); }

  std::optional<RunResult<F>> result;

 private:
  F& function_;
};

// The statements of immediate(); errors are thrown as SQLite::Exception.
void begin_immediate(SQLite::Database& db);
void commit(SQLite::Database& db);
// Ends the open transaction, if any; errors are ignored.
void roll_back(SQLite::Database& db);

}  // namespace detail

// Runs `function(db)` in a transaction begun with "BEGIN IMMEDIATE", which takes the
// database's write lock at once (waiting up to the busy time-out for other writers: at the
// pool's write gate for its other connections, in SQLite's busy handler for any other). Commits
// when the function gives a value; rolls back when it gives an error or throws.
template <detail::DatabaseFunction F>
detail::RunResult<F> immediate(SQLite::Database& db, F&& function) {
  // Ends after the commit or roll-back below: the pool's other writers wait for it at its gate.
  const WriteTurn turn(db);
  detail::begin_immediate(db);
  std::optional<detail::RunResult<F>> result;
  try {
    result.emplace(function(db));
  } catch (...) {
    detail::roll_back(db);
    throw;
  }
  if (result->has_value()) {
    detail::commit(db);
  } else {
    detail::roll_back(db);
  }
  return std::move(*result);
}

class Pool {
 public:
  // Makes a pool and opens its first connection before giving it; fails with the error of
  // that connection's opening.
  static rt::Task<base::Result<Pool>> open(PoolOptions options);

  // Runs the function on a connection of the pool (see the top of this file).
  template <detail::DatabaseFunction F>
  rt::Task<detail::RunResult<F>> run(F function) const {
    detail::JobFor<F> job(function);
    base::Result<void> ran = co_await run_job(job);
    if (!ran) co_return std::move(ran.error());
    co_return std::move(*job.result);
  }

  // run() inside immediate().
  template <detail::DatabaseFunction F>
  rt::Task<detail::RunResult<F>> transaction(F function) const {
    return run([function = std::move(function)](SQLite::Database& db) mutable {
      return immediate(db, function);
    });
  }

  // Refuses new work, fails the callers still waiting for a connection, and closes every
  // connection once its current function has ended. Returns when all are closed.
  rt::Task<void> close() const;
  bool is_closed() const;
  // The connections open now.
  std::size_t size() const;

  // Handles of the same pool are equal.
  friend bool operator==(const Pool&, const Pool&) = default;

 private:
  explicit Pool(std::shared_ptr<detail::PoolCore> core) : core_(std::move(core)) {}

  rt::Task<base::Result<void>> run_job(detail::Job& job) const;

  std::shared_ptr<detail::PoolCore> core_;
};

}  // namespace tessarin_data::db
