/*
 * Ends an owner task in one of three ways: fatal, logout or detach. The first two clear the stored
 * session, while a detach stores buffered stanzas and a snapshot. In each case the stored state is
 * settled first, then io.lock is released, and only then is the exit signalled, so whoever waits
 * for it finds the lock free.
 */
#include "tessarin_session/actor/owner_end.hpp"

#include <optional>
#include <utility>

#include "base/log.hpp"
#include "rt/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/push_raw.hpp"
#include "tessarin_proto/managed_client_auth.hpp"
#include "tessarin_proto/sm.hpp"
#include "tessarin_session/actor/detach_stash.hpp"
#include "tessarin_session/actor/owner_reader.hpp"
#include "tessarin_session/actor/owner_writer.hpp"
#include "xmpp/xep/0352_client_state_indication.hpp"

namespace tessarin_session::actor {

namespace {

// Moving the lock into a local fixes the moment of release: it is gone when this function returns,
// before the caller logs or notifies.
void release(tessarin_core::notify_seen::IoLock lock) {
  auto released = std::move(lock);  // unlocked and closed here
}

rt::Task<void> clear_session(const std::string& account) {
  auto clearing = tessarin_proto::sm::clear(account);
  co_await std::move(clearing);
}

rt::Task<void> detach(OwnerLoop& loop) {
  if (loop.flags.detach_requested) {
    // Bounded like the detach itself: a stuck stream must not keep io.lock from the helper.
    auto queueing = rt::timeout(loop.client.sender.send_nonza(
                                    xmpp::xep::csi::state_element(xmpp::xep::csi::State::Inactive)),
                                kDetachQuietLimit);
    (void)co_await std::move(queueing);
  }
  // Has a limit of its own, so a requested detach can spend up to twice kDetachQuietLimit on the
  // stream before anything is stored.
  auto detaching = rt::timeout(loop.client.detach_quiet(), kDetachQuietLimit);
  base::Result<xmpp::stream::Detached> detached = co_await std::move(detaching);
  if (!detached) {
    base::log::warn(kLogTarget,
                    "xmpp owner task: detach_quiet timed out; releasing io.lock without snapshot");
    // An empty result lets the steps below run unchanged: no stanzas means the stash returns at
    // once, and persist_snapshot gets a default snapshot.
    detached = xmpp::stream::Detached{};
  }
  auto stashing = stash_detached_buffer(loop.account, std::move(detached->stanzas));
  co_await std::move(stashing);
  auto persisting = persist_snapshot("soft-detach", loop.account, std::move(detached->snapshot));
  co_await std::move(persisting);
}

}  // namespace

// Failures here are logged and not returned, so a database problem does not stop the detach from
// persisting its snapshot and releasing the lock.
rt::Task<void> stash_detached_buffer(std::string account, std::vector<xmpp::Element> stanzas) {
  std::vector<tessarin_data::db::push_raw::PendingInsert> entries;
  for (const xmpp::Element& stanza : stanzas) {
    // Stanzas that yield no pending entry are left out; if none remains, the database is not
    // opened at all.
    if (auto entry = pending_insert_from_stanza(stanza)) entries.push_back(std::move(*entry));
  }
  if (entries.empty()) co_return;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kLogTarget, "detach stash: db open failed: {}", pool.error().to_string());
    co_return;
  }
  auto storing = tessarin_data::db::push_raw::store_pending_batch(*pool, std::move(account),
                                                                  std::move(entries));
  base::Result<std::int64_t> stored = co_await std::move(storing);
  if (!stored) {
    base::log::warn(kLogTarget, "detach stash: batch store failed: {}", stored.error().to_string());
  } else if (*stored > 0) {
    base::log::info(kLogTarget, "xmpp owner task: stashed {} buffered stanza(s) at detach",
                    *stored);
  }
}

rt::Task<void> finish_owner_task(OwnerLoop& loop, tessarin_core::notify_seen::IoLock lock,
                                 rt::Notify owner_exit) {
  // Runs before any branch, so the authentication update is handled however the task ends.
  auto crediting =
      persist_fast_update(loop, "xmpp owner task: persist final authentication update failed: ");
  co_await std::move(crediting);
  // Separate from the choice below: the session is told of the unexpected end, and the task still
  // goes through one of the three endings.
  if (loop.flags.unexpected_end) {
    loop.session.poison.do_send(
        messages::PoisonConnection{"xmpp owner task observed unexpected stream end"});
  }
  // The order matters when several flags are set: a fatal end wins over a logout, so the stream is
  // then not closed through the client.
  if (loop.flags.fatal_disconnect) {
    auto clearing = clear_session(loop.account);
    co_await std::move(clearing);
    release(std::move(lock));
    base::log::debug(kLogTarget,
                     "xmpp owner task: fatal end, SM session cleared, io.lock released");
  } else if (loop.flags.logout_requested) {
    // The stream is closed before the stored session is cleared, and the lock is held through
    // both.
    auto closing = loop.client.close();
    co_await std::move(closing);
    auto clearing = clear_session(loop.account);
    co_await std::move(clearing);
    release(std::move(lock));
    base::log::debug(kLogTarget,
                     "xmpp owner task: clean close done, SM session cleared, io.lock released");
  } else {
    // The default ending, also taken after an unexpected end without a fatal or logout flag, so
    // that the snapshot is kept.
    auto detaching = detach(loop);
    co_await std::move(detaching);
    release(std::move(lock));
    base::log::debug(kLogTarget, "xmpp owner task: detached, snapshot persisted, io.lock released");
  }
  owner_exit.notify_one();
}

}  // namespace tessarin_session::actor
