#include "tessarin_data/db/write_gate.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

namespace tessarin_data::db {
namespace {

thread_local detail::WriteGateBinding* current_write_binding = nullptr;

// The connection's busy time-out; none when it cannot be read, as SQLite then waits for no
// lock either.
std::chrono::milliseconds busy_timeout_of(SQLite::Database& db) {
  try {
    return std::chrono::milliseconds(db.execAndGet("PRAGMA busy_timeout").getInt64());
  } catch (const SQLite::Exception&) {
    return std::chrono::milliseconds(0);
  }
}

}  // namespace

WriteGate::Bind::Bind(WriteGate& gate, SQLite::Database& db)
    : binding_{.gate = &gate, .connection = db.getHandle(), .patience = busy_timeout_of(db)},
      previous_(current_write_binding) {
  current_write_binding = &binding_;
}

WriteGate::Bind::~Bind() {
  current_write_binding = previous_;
}

WriteTurn::WriteTurn(SQLite::Database& db) {
  detail::WriteGateBinding* binding = current_write_binding;
  if (binding == nullptr || binding->connection != db.getHandle() || binding->holding) return;
  // Inside a transaction the connection may hold SQLite's write lock already: waiting for the
  // gate then could keep the gate's holder waiting for this connection.
  if (sqlite3_get_autocommit(binding->connection) == 0) return;
  if (!binding->gate->mutex_.try_lock_for(binding->patience)) {
    throw SQLite::Exception("database is locked", SQLITE_BUSY);
  }
  binding->holding = true;
  held_ = binding;
}

WriteTurn::~WriteTurn() {
  if (held_ == nullptr) return;
  held_->holding = false;
  held_->gate->mutex_.unlock();
}

}  // namespace tessarin_data::db
