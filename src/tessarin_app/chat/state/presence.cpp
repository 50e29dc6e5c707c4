/*
 * Keeps the live presence of an account's contacts in memory, mirrors each change to the database
 * and tells the rest of the application in batches. An update changes presence_by_jid, marks the
 * JID in pending_presence and queues a store write; a timer then publishes one batch for the
 * marked JIDs and reloads their chats. Presence from an earlier run is read by a background task
 * and comes back to the actor as a message, which is adopted only while nothing live is known. A
 * fresh bind empties both the memory and the store. Writes go through one queue with a single
 * drain task, which keeps them in order.
 */
#include "tessarin_app/chat/state/presence.hpp"

#include <deque>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/log.hpp"
#include "rt/executor.hpp"
#include "rt/task.hpp"
#include "tessarin_app/chat/state.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_data/db/presence.hpp"

namespace tessarin_app::chat::state {

namespace {

using tessarin_proto::events::ContactPresenceUpdate;

}  // namespace

namespace presence {

// Shared between the writer and its drain task. The flag is true from the moment a drain is
// spawned until it has found the queue empty, so two drains never run at once and changes cannot
// overtake each other.
struct PresenceWriter::Queue {
  std::deque<std::pair<std::string, tessarin_core::models::PresenceUpdate>> changes;
  bool writing = false;
};

namespace {

// At most this many changes are stored per turn on a connection, so that a long burst does not
// hold it from other work for long.
constexpr std::size_t kChangesPerTurn = 64;

using QueuedChange = std::pair<std::string, tessarin_core::models::PresenceUpdate>;

// Stores the changes on one connection, each in its own transaction, so that a change that
// fails loses only itself; gives the error of each change that failed, by position.
std::vector<std::pair<std::size_t, std::string>> store_presence_changes(
    SQLite::Database& db, const std::vector<QueuedChange>& changes) {
  std::vector<std::pair<std::size_t, std::string>> failures;
  // Changes run in queue order, because a later one may replace or delete what an earlier one
  // stored for the same resource. The index lets the caller find the JID and resource of a failed
  // change.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    try {
      tessarin_data::db::presence::apply_update(db, changes[i].first, changes[i].second);
    } catch (const SQLite::Exception& e) {
      failures.emplace_back(i, e.what());
    }
  }
  return failures;
}

// Takes the shared pointer by value, so the queue outlives a writer that is destroyed while a
// write is under way.
rt::Task<void> drain_presence_writes(std::shared_ptr<PresenceWriter::Queue> queue) {
  while (!queue->changes.empty()) {
    // Taken before the wait: changes queued meanwhile wait for the next turn.
    std::vector<QueuedChange> turn;
    // The cap splits a long burst: 201 queued changes take four turns, of 64, 64, 64 and 9.
    while (!queue->changes.empty() && turn.size() < kChangesPerTurn) {
      turn.push_back(std::move(queue->changes.front()));
      queue->changes.pop_front();
    }
    auto opening = tessarin_data::db::open();
    auto pool = co_await std::move(opening);
    if (!pool) continue;
    // The lambda refers to the batch in this coroutine's frame, which stays alive because the
    // result is awaited before the loop goes on.
    auto storing = pool->run([&](SQLite::Database& db)
                                 -> base::Result<std::vector<std::pair<std::size_t, std::string>>> {
      return store_presence_changes(db, turn);
    });
    auto stored = co_await std::move(storing);
    // Here the turn as a whole failed, so each of its changes is reported; failures of single
    // changes arrive in a successful result and are logged further down.
    if (!stored) {
      for (const auto& [account, update] : turn) {
        base::log::warn(kPresenceLogTarget, "presence write failed jid={} resource={}: {}",
                        update.jid, update.resource, stored.error().to_string());
      }
      continue;
    }
    for (const auto& [index, error] : *stored) {
      base::log::warn(kPresenceLogTarget, "presence write failed jid={} resource={}: {}",
                      turn[index].second.jid, turn[index].second.resource, error);
    }
  }
  // No suspension lies between the last check for an empty queue and this line. On the one thread
  // the writer is used on, no change can therefore slip in and be left without a drain.
  queue->writing = false;
}

}  // namespace

PresenceWriter::PresenceWriter() : queue_(std::make_shared<Queue>()) {}

void PresenceWriter::spawn_presence_write(rt::Executor executor, std::string account,
                                          tessarin_core::models::PresenceUpdate update) {
  queue_->changes.emplace_back(std::move(account), std::move(update));
  // A running drain picks the change up by itself, since it checks the queue again after each
  // turn.
  if (queue_->writing) return;
  // Set before the spawn, so that further calls made before the drain first runs do not start a
  // second one.
  queue_->writing = true;
  rt::spawn(std::move(executor), drain_presence_writes(queue_));
}

}  // namespace presence

namespace {

rt::Task<void> clear_stored_presence(std::string account) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  auto deleting = tessarin_data::db::presence::delete_account_presence(*pool, std::move(account));
  auto deleted = co_await std::move(deleting);
  if (!deleted) {
    base::log::warn(kPresenceLogTarget, "presence clear on fresh bind failed: {}",
                    deleted.error().to_string());
  }
}

// Reads the store off to the side and never touches the actor's maps. The result goes through the
// mailbox, where the handler can compare it with the state at that time.
rt::Task<void> restore_stored_presence(rt::Addr<ChatStateActor> self, std::string account) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kPresenceLogTarget, "presence restore: db open failed: {}",
                    pool.error().to_string());
    co_return;
  }
  // The account is not moved here, because the message at the end still needs it.
  auto loading = tessarin_data::db::presence::load_presence(*pool, account);
  auto rows = co_await std::move(loading);
  if (!rows) {
    base::log::warn(kPresenceLogTarget, "presence restore: load failed: {}",
                    rows.error().to_string());
    co_return;
  }
  // Nothing stored means nothing to adopt, so no message is sent.
  if (rows->empty()) co_return;
  helpers::PresenceMap presence;
  for (auto& row : *rows) {
    // Rows are grouped by JID; should a resource come twice for one JID, the later row replaces
    // the earlier.
    presence[row.jid.str()].insert_or_assign(
        std::move(row.resource),
        helpers::ResourcePresence{.idle_since = row.idle_since,
                                  .status = std::move(row.status),
                                  .client_name = std::move(row.client_name),
                                  .status_text = std::move(row.status_text),
                                  .priority = row.priority});
  }
  self.do_send(
      messages::RestorePresence{.presence = std::move(presence), .account = std::move(account)});
}

// A contact whose last resource has gone is no longer in the map but still has to be announced, so
// a missing JID is shown as Offline through the empty map. That map is a static so that the choice
// between the two yields a reference and copies nothing.
ContactPresenceUpdate shown_presence(const std::string& jid, const helpers::PresenceMap& known) {
  static const helpers::ResourceMap kNoResources;
  auto found = known.find(jid);
  auto display = helpers::presence_display(found == known.end() ? kNoResources : found->second);
  return ContactPresenceUpdate{.jid = jid,
                               .summary = std::move(display.summary),
                               .status = display.status,
                               .status_text = std::move(display.status_text)};
}

}  // namespace

void ChatStateActor::apply_presence_update(Context& ctx,
                                           const tessarin_core::models::PresenceUpdate& update) {
  // Creates an empty entry for an unknown JID, which is removed again below if nothing was put
  // into it.
  auto& resources = presence_by_jid[update.jid];
  std::optional<tessarin_core::models::PresenceUpdate> record;
  // Such an update only adds the client name to a resource already known; its status is not read.
  // For an unknown resource there is no record, so nothing is stored or marked as changed.
  if (update.client_name) {
    auto known = resources.find(update.resource);
    if (known != resources.end()) {
      known->second.client_name = update.client_name;
      // The store gets the resource as known, with the new client name.
      record = update;
      record->status = known->second.status;
      record->idle_since = known->second.idle_since;
      record->priority = known->second.priority;
      record->status_text = known->second.status_text;
    }
  } else if (update.status == "unavailable") {
    // Recorded even if the resource was not known here, because the store may still hold a row for
    // it.
    resources.erase(update.resource);
    record = update;
  } else {
    // The client name is left alone, so a name learned earlier survives a change of status.
    auto& entry = resources[update.resource];
    entry.status = update.status;
    entry.idle_since = update.idle_since;
    entry.priority = update.priority;
    entry.status_text = update.status_text;
    record = update;
  }
  // Keeps the rule that a JID is present only with a resource; the restore handler relies on it
  // when it takes an empty map to mean that nothing live is known. The reference taken above is
  // invalid after this.
  if (resources.empty()) presence_by_jid.erase(update.jid);
  if (record) {
    pending_presence.insert(update.jid);
    presence_writer.spawn_presence_write(ctx.executor(), account, std::move(*record));
  }
  // The first update opens the window and later ones join it without extending it, so a steady
  // stream cannot put off the batch. An update that changed nothing may open it too; the flush
  // then finds no marked JID.
  if (!presence_flush_scheduled) {
    presence_flush_scheduled = true;
    ctx.run_later(kPresenceWindow, [](ChatStateActor& actor, Context& context) {
      actor.flush_presence_broadcasts(context);
    });
  }
}

void ChatStateActor::flush_presence_broadcasts(Context& ctx) {
  presence_flush_scheduled = false;
  // The set holds a JID once however often it changed, and the presence is looked up only now, so
  // a contact that went away and came back within the window is announced once, with its latest
  // state.
  std::set<std::string> changed = std::exchange(pending_presence, {});
  if (changed.empty()) return;
  std::vector<ContactPresenceUpdate> updates;
  updates.reserve(changed.size());
  for (const auto& jid : changed) updates.push_back(shown_presence(jid, presence_by_jid));
  publish(tessarin_proto::events::ContactPresenceBatch{std::move(updates)});
  for (const auto& jid : changed) load_and_broadcast_chat(ctx, jid);
}

// A flush that is already scheduled is not cancelled; it finds the marks cleared, or just those
// set since.
void ChatStateActor::reset_presence_for_fresh_bind(Context& ctx) {
  presence_by_jid.clear();
  pending_presence.clear();
  // The lambda captures nothing on purpose: captures would live in the closure, which is gone once
  // this method returns, while parameters are kept in the coroutine's frame.
  auto republish = [](ChatStateActor& actor, std::string current) -> rt::Task<void> {
    std::vector<tessarin_core::models::XmppChat> chats;
    auto opening = tessarin_data::db::open();
    auto pool = co_await std::move(opening);
    if (pool) {
      auto loading = tessarin_data::db::chat::load_chats(*pool, std::move(current));
      auto loaded = co_await std::move(loading);
      if (loaded) chats = std::move(*loaded);
    }
    // After a failed open or load the list is empty and nothing is published.
    for (auto& chat : chats) {
      if (!chat.is_group) actor.publish(tessarin_proto::events::ChatUpdated{std::move(chat)});
    }
  };
  ctx.spawn(republish(*this, account));
  ctx.spawn(clear_stored_presence(account));
}

void ChatStateActor::spawn_presence_restore(Context& ctx, std::string account_jid) {
  ctx.spawn(restore_stored_presence(ctx.address(), std::move(account_jid)));
}

// Adopted presence is published at once, without the window, and is not queued for writing, since
// it came from the store.
void ChatStateActor::handle(messages::RestorePresence m, Context& ctx) {
  // Live presence that arrived meanwhile, or another account, wins over the stored one.
  if (m.account != account || !presence_by_jid.empty()) return;
  presence_by_jid = std::move(m.presence);
  std::vector<ContactPresenceUpdate> updates;
  for (const auto& [jid, resources] : presence_by_jid) {
    updates.push_back(shown_presence(jid, presence_by_jid));
  }
  if (!updates.empty()) publish(tessarin_proto::events::ContactPresenceBatch{std::move(updates)});
  for (const auto& [jid, resources] : presence_by_jid) load_and_broadcast_chat(ctx, jid);
}

}  // namespace tessarin_app::chat::state
