/*
 * Coroutines that write roster, vCard language, live location and blocklist changes to the
 * database, and publish the roster and blocklist changes on the event bus. Each one opens its own
 * pool and ends early when that fails, so a change that arrives while the database cannot be
 * opened is neither stored nor announced. Events go out after the write they describe has
 * succeeded. Failed writes are logged rather than returned, so a caller cannot tell from the task
 * whether anything was stored.
 */
#include "tessarin_session/actor/persist_contacts.hpp"

#include <utility>

#include "base/log.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/blocking.hpp"
#include "tessarin_data/db/message_live_location.hpp"
#include "tessarin_data/db/message_translation.hpp"
#include "tessarin_data/db/roster.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_session::actor::persist {
namespace {

constexpr std::string_view kContactsPersistTarget = "tessarin_session::actor::persist";
// The blocklist task logs under this broader target, the other tasks under the one above, so a log
// filter on the narrower target leaves out blocklist failures.
constexpr std::string_view kContactsActorTarget = "tessarin_session::actor";

namespace events = tessarin_proto::events;
namespace roster_db = tessarin_data::db::roster;
namespace engine = tessarin_proto::engine::inbound;

}  // namespace

void publish_contact_names(const rt::Addr<events::EventBus>& bus,
                           const std::vector<RosterItem>& items) {
  for (const RosterItem& item : items) {
    bus.do_send(
        events::PublishEvent::from(events::ContactNameUpdated{.jid = item.jid, .name = item.name}));
  }
}

// Applies the full replacement first, then the pushes in order, then the version. Any failed step
// ends the task, so the version is stored only once every row before it is in. Under roster
// versioning the server may send only what changed since the version a client names, so a version
// ahead of its rows would hide the lost changes. With pushes A, B, C and a failure at B, A stays
// stored and announced, while B, C and the version are dropped.
rt::Task<void> persist_roster(std::string account, std::vector<RosterItem> pushes,
                              std::optional<std::vector<RosterItem>> whole,
                              std::optional<std::string> version, rt::Addr<events::EventBus> bus) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kContactsPersistTarget, "roster persistence: db open failed: {}",
                    pool.error().to_string());
    co_return;
  }
  if (whole) {
    auto replacing = roster_db::replace_roster(*pool, account, std::move(*whole));
    auto changed = co_await std::move(replacing);
    if (!changed) {
      base::log::warn(kContactsPersistTarget, "replace_roster (push) failed: {}",
                      changed.error().to_string());
      co_return;
    }
    // Announces the items that replace_roster returned; the list passed in has been moved from by
    // now.
    publish_contact_names(bus, *changed);
  }
  for (const RosterItem& item : pushes) {
    // The lambda holds references to the account and the current item, so the task must be awaited
    // before the loop moves on.
    auto applying = pool->run([&](SQLite::Database& db) -> base::Result<void> {
      if (item.subscription == xmpp::roster::Subscription::Remove) {
        roster_db::remove_item(db, account, item.jid);
      } else {
        roster_db::upsert_item(db, account, item);
      }
      return base::ok();
    });
    if (auto applied = co_await std::move(applying); !applied) {
      base::log::warn(kContactsPersistTarget, "apply_roster_push failed: {}",
                      applied.error().to_string());
      co_return;
    }
    // A removed contact has no name to announce, so a removal changes the database without an
    // event.
    if (item.subscription != xmpp::roster::Subscription::Remove) {
      publish_contact_names(bus, {item});
    }
  }
  if (version) {
    auto storing = roster_db::set_roster_version(*pool, account, std::move(*version));
    if (auto stored = co_await std::move(storing); !stored) {
      base::log::warn(kContactsPersistTarget, "persist roster push version failed: {}",
                      stored.error().to_string());
    }
  }
}

rt::Task<void> persist_vcard_lang_updates(std::string account,
                                          std::vector<engine::VcardLangRef> updates) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  // Updates are independent: one that fails is logged and the next is still tried, unlike the
  // roster pushes above.
  for (const engine::VcardLangRef& update : updates) {
    if (account.empty() || update.contact.empty()) continue;
    const std::int64_t now = tessarin_core::time::now_unix();
    auto recording = pool->run([&](SQLite::Database& db) -> base::Result<void> {
      tessarin_data::db::translation::record_vcard_langs(db, account, update.contact, update.langs,
                                                         now);
      return base::ok();
    });
    if (auto recorded = co_await std::move(recording); !recorded) {
      base::log::warn(kContactsPersistTarget, "recording pushed vCard languages for {} failed: {}",
                      update.contact, recorded.error().to_string());
    }
  }
}

rt::Task<void> persist_live_location_stop(std::string account, std::string chat_id,
                                          std::string session_id, std::string sender) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  // The chat id is not moved like the other arguments because the failure message below still
  // reads it.
  auto marking = tessarin_data::db::message::mark_live_location_stopped(
      *pool, std::move(account), chat_id, std::move(session_id), std::move(sender));
  if (auto marked = co_await std::move(marking); !marked) {
    base::log::warn(kContactsPersistTarget, "live location stop persist for {} failed: {}", chat_id,
                    marked.error().to_string());
  }
}

rt::Task<void> apply_blocking_update(std::string account, engine::BlockingUpdate update,
                                     rt::Addr<events::EventBus> bus) {
  namespace blocking_db = tessarin_data::db::blocking;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kContactsActorTarget, "blocking update: db open failed");
    co_return;
  }
  // An empty list has a meaning only for an unblock, where it clears everything; a block with no
  // JIDs falls through to the loop and does nothing.
  const bool block = update.kind == engine::BlockingUpdate::Kind::Block;
  if (!block && update.jids.empty()) {
    // The whole list cleared.
    auto clearing = blocking_db::remove_blocked(*pool, account, std::string());
    if (auto cleared = co_await std::move(clearing); !cleared) {
      base::log::warn(kContactsActorTarget, "blocking update persist failed: {}",
                      cleared.error().to_string());
      co_return;
    }
    bus.do_send(events::PublishEvent::from(events::ContactUnblocked{}));
    co_return;
  }
  // Each JID stands on its own: its row decides its event, whatever happened to the others.
  for (std::string& jid : update.jids) {
    // Without this skip, an empty JID inside an unblock list would make the same remove_blocked
    // call that clears the whole list above.
    if (jid.empty()) continue;
    base::Result<void> written;
    if (block) {
      auto adding = blocking_db::add_blocked(*pool, account, jid);
      written = co_await std::move(adding);
    } else {
      auto removing = blocking_db::remove_blocked(*pool, account, jid);
      written = co_await std::move(removing);
    }
    if (!written) {
      base::log::warn(kContactsActorTarget, "blocking update persist failed: {}",
                      written.error().to_string());
      continue;
    }
    if (block) {
      // The JID can be given away here because the write and the failure log, its last readers,
      // are already behind.
      bus.do_send(events::PublishEvent::from(events::ContactBlocked{.jid = std::move(jid)}));
    } else {
      bus.do_send(events::PublishEvent::from(events::ContactUnblocked{.jid = std::move(jid)}));
    }
  }
}

}  // namespace tessarin_session::actor::persist
