/*
 * Publishes the live session as an immutable object behind an atomic shared pointer. Opening
 * builds a new state from the pools and swaps it in; clearing swaps in null. A reader that loaded
 * the earlier state keeps it alive through its own shared_ptr, so a swap never changes what that
 * reader sees.
 */
#include "tessarin_session/session.hpp"

#include <atomic>
#include <utility>

#include "base/log.hpp"
#include "tessarin_data/db.hpp"

namespace tessarin_session::session {
namespace {

// The function-local static is built on first use, so the cell exists whichever caller comes
// first.
std::atomic<std::shared_ptr<const SessionState>>& cell() {
  static std::atomic<std::shared_ptr<const SessionState>> session;
  return session;
}

}  // namespace

std::shared_ptr<const SessionState> current() {
  return cell().load();
}

void install(std::shared_ptr<const SessionState> state) {
  cell().store(std::move(state));
}

void clear() {
  install(nullptr);
}

rt::Task<base::Result<void>> SessionState::open(std::string account, std::string own_jid,
                                                rt::Addr<actor::XmppActor> actor) {
  auto opening = tessarin_data::db::open();
  auto write_pool = co_await std::move(opening);
  if (!write_pool) co_return std::move(write_pool.error());
  auto opening_read = tessarin_data::db::open_read();
  auto read_pool = co_await std::move(opening_read);
  if (!read_pool) {
    base::log::warn(kLogTarget, "read pool open failed, falling back to write pool: {}",
                    read_pool.error().to_string());
  }
  // Reached only with an open write pool, so a failed open leaves the previous session installed.
  install(std::make_shared<const SessionState>(
      SessionState{std::move(account), std::move(own_jid), *write_pool,
                   read_pool ? *read_pool : *write_pool, std::move(actor)}));
  co_return base::ok();
}

}  // namespace tessarin_session::session
