#pragma once

// The turn of one of this process's connections to write to a database. Part of
// tessarin_data::db.
//
// SQLite lets one connection write at a time. A connection that finds the write lock taken
// waits in its busy handler, which for the busy time-out sleeps 1, 2, 5, 10, ... ms between
// tries, however soon the lock is free again. A pool's own connections therefore wait for
// each other at its gate instead, and are woken as soon as the writer before them is done:
// a transaction of immediate() holds the turn from its "BEGIN IMMEDIATE" to its end, a
// statement that writes outside a transaction (through sql::Prepared) while it runs. Writers
// outside the gate (another pool, another process) are still met by the busy time-out alone.
//
// A connection only waits for the gate while it holds no transaction of its own, so a gate
// holder never waits for a connection that waits for the gate. The wait is bounded by the
// connection's busy time-out and then fails as SQLite would, "database is locked".

#include <chrono>
#include <mutex>

namespace SQLite {
class Database;
}  // namespace SQLite

struct sqlite3;

namespace tessarin_data::db {

class WriteGate;

namespace detail {

// A connection bound to a gate on its thread.
struct WriteGateBinding {
  WriteGate* gate = nullptr;
  sqlite3* connection = nullptr;
  std::chrono::milliseconds patience{0};
  // Whether a WriteTurn on this thread holds the gate now.
  bool holding = false;
};

}  // namespace detail

class WriteGate {
 public:
  WriteGate() = default;
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  // Makes `gate` that of `db` on the calling thread while the Bind lives: the writers on this
  // thread's connection take their turn there, waiting at most the busy time-out that `db` has
  // now. A pool's worker binds its connection for its whole life.
  class Bind {
   public:
    Bind(WriteGate& gate, SQLite::Database& db);
    Bind(const Bind&) = delete;
    Bind& operator=(const Bind&) = delete;
    ~Bind();

   private:
    detail::WriteGateBinding binding_;
    detail::WriteGateBinding* previous_;
  };

 private:
  friend class WriteTurn;

  std::timed_mutex mutex_;
};

// The calling thread's turn to write on `db`, held while the WriteTurn lives. Nothing is taken
// when `db` is not bound to a gate on this thread, when the connection is inside a transaction
// already, or when this thread holds the turn already. Throws SQLite::Exception "database is
// locked" (SQLITE_BUSY) when the gate stays held for the connection's busy time-out.
class WriteTurn {
 public:
  explicit WriteTurn(SQLite::Database& db);
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;
  ~WriteTurn();

 private:
  detail::WriteGateBinding* held_ = nullptr;
};

}  // namespace tessarin_data::db
