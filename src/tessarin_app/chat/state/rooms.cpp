// The chat state actor's group-chat side: room flags and information on the chat rows, the
// auto-join progress announcement, the room-information refresh and the removal of chat rows.

#include <functional>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "tessarin_app/chat/state.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat_flags.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_data/db/chat_metadata.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_session/session/client.hpp"

namespace tessarin_app::chat::state {

namespace {

namespace chat_db = tessarin_data::db::chat;
namespace sql = tessarin_data::db::sql;
using tessarin_core::models::MucRoomInfo;
using tessarin_core::models::XmppChat;
using tessarin_data::db::Pool;

// Re-reads the room and publishes it.
rt::Task<void> republish_room(ChatStateActor& actor, Pool pool, std::string account,
                              std::string room) {
  auto loading = chat_db::load_chat(std::move(pool), std::move(account), std::move(room));
  auto chat = co_await std::move(loading);
  // A failed load and a row that is no longer there both end here without a publication.
  if (chat && *chat) actor.publish(tessarin_proto::events::ChatUpdated{std::move(**chat)});
}

// Folds the result of one flag write into `changed`; a failure is logged and counts as none.
void note_room_write(bool& changed, const base::Result<bool>& written, std::string_view what,
                     const std::string& room) {
  // The flag is only ever raised, so a later write that changed nothing does not hide an earlier
  // one that did.
  if (written) {
    changed = changed || *written;
  } else {
    base::log::warn(kHandlersLogTarget, "{}{}: {}", what, room, written.error().to_string());
  }
}

// One write of a room's row; answers whether the row changed.
struct RoomWrite {
  // The write runs after the function that built it has returned, so its closure must own what it
  // uses: account, room and values are captured by value.
  std::move_only_function<rt::Task<base::Result<bool>>(Pool)> write;
  // The warning's text, followed by the room and the error.
  std::string_view failure;
};

// Runs the writes in order (a failed one is logged, counts as no change, and the later ones
// still run) and publishes the room when any of them changed it.
rt::Task<void> write_room_and_republish(ChatStateActor& actor, std::string account,
                                        std::string room, std::vector<RoomWrite> writes) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  bool changed = false;
  // The vector stays in this coroutine's frame, which keeps each closure alive while its task is
  // awaited. A write that is itself a coroutine, such as the closing step in on_muc_left, reads
  // its captures after suspending and depends on that.
  for (auto& step : writes) {
    auto writing = step.write(*pool);
    auto written = co_await std::move(writing);
    note_room_write(changed, written, step.failure, room);
  }
  // Several changed flags still give a single publication, and it comes after the last write, so
  // listeners see the row in its final state.
  if (!changed) co_return;
  auto republishing = republish_room(actor, *pool, std::move(account), std::move(room));
  co_await std::move(republishing);
}

// The room's row made or kept a group chat, with the name when one is given.
RoomWrite room_metadata_write(std::string account, tessarin_core::models::ChatId room,
                              std::optional<std::string> name, std::string_view failure) {
  return {
      [account = std::move(account), room = std::move(room), name = std::move(name)](Pool pool) {
        XmppChat record{.id = room};
        record.is_group = true;
        record.name = name;
        return chat_db::upsert_chat_metadata(std::move(pool), account, std::move(record));
      },
      failure};
}

// Text made only of white space becomes empty, which apply_muc_room_info_and_broadcast takes as
// not given: "  New  " gives "New", while " " gives "".
std::string trimmed_text(std::string_view text) {
  return std::string(base::trim_white_space(text));
}

// All three counts look only at bookmarks with autojoin = 1. Pending and connected also need a
// group row in chats, so a bookmarked room without one shows in total alone and the two need not
// add up to it. The zero defaults double as the answer when the database cannot be read.
struct JoinCounts {
  std::int64_t pending = 0;
  std::int64_t total = 0;
  std::int64_t connected = 0;
};

// Binds the account as ?1 and reads the first column of the first row. A query that throws counts
// as 0 here, so the other counts of the same run are still taken.
std::int64_t count_or_zero(SQLite::Database& db, const char* text, const std::string& account) {
  try {
    return sql::first(
               db, text, [](SQLite::Statement& row) { return sql::integer(row, 0); }, account)
        .value_or(0);
  } catch (const SQLite::Exception&) {
    return 0;
  }
}

rt::Task<JoinCounts> count_autojoin_rooms(std::string account) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return JoinCounts{};
  // The lambda holds account by reference; that works because the parameter lives in this
  // coroutine's frame and the run is awaited before the frame ends.
  auto counting = pool->run([&](SQLite::Database& db) -> base::Result<JoinCounts> {
    return JoinCounts{
        .pending = count_or_zero(db,
                                 "SELECT COUNT(*) FROM chats c JOIN bookmarks b\n"
                                 "  ON b.account = c.account AND b.room_jid = c.id\n"
                                 "WHERE c.account = ?1 AND c.is_group = 1\n"
                                 "  AND c.room_join_pending = 1 AND b.autojoin = 1",
                                 account),
        .total = count_or_zero(
            db, "SELECT COUNT(*) FROM bookmarks WHERE account = ?1 AND autojoin = 1", account),
        .connected = count_or_zero(db,
                                   "SELECT COUNT(*) FROM chats c JOIN bookmarks b\n"
                                   "  ON b.account = c.account AND b.room_jid = c.id\n"
                                   "WHERE c.account = ?1 AND c.is_group = 1\n"
                                   "  AND c.muc_connected = 1 AND b.autojoin = 1",
                                   account),
    };
  });
  auto counts = co_await std::move(counting);
  co_return counts ? *counts : JoinCounts{};
}

// Asks the session for the rooms' information in one request and hands the answer back to the
// actor as a message, so the row writes start from its handler. Without a client, or when the
// request fails, it logs the reason and sends nothing, leaving the stored rows as they were.
rt::Task<void> refresh_room_info(rt::Addr<ChatStateActor> self, std::vector<std::string> rooms,
                                 std::string reason) {
  auto client = tessarin_session::session::Client::session();
  if (!client) {
    base::log::warn(helpers::kHelpersLogTarget, "ChatStateActor: no client session, skipping {}",
                    reason);
    co_return;
  }
  // Has to be copied before rooms is moved into the request; the handler later uses the set to
  // drop answers for rooms nobody asked about.
  std::set<std::string> requested(rooms.begin(), rooms.end());
  auto asking = client->muc_room_info_bulk(std::move(rooms));
  auto infos = co_await std::move(asking);
  if (!infos) {
    base::log::warn(helpers::kHelpersLogTarget, "ChatStateActor: failed to run {}: {}", reason,
                    infos.error().to_string());
    co_return;
  }
  self.do_send(
      messages::UpdateMucRoomInfo{.infos = std::move(*infos), .requested = std::move(requested)});
}

}  // namespace

// Stores what is known about a room, carries a new name over to its bookmark and publishes the
// chat only if something differs from the row as it was before. The stored row is therefore read
// first, then written, then compared with the new values.
void ChatStateActor::apply_muc_room_info_and_broadcast(Context& ctx, std::string room,
                                                       MucRoomInfo info) {
  if (room.empty()) return;
  // Scheduled even if the information turns out to be unchanged. The call does nothing while a
  // write is already scheduled or no account is known.
  schedule_snapshot_write(ctx);
  // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in the
  // coroutine's frame, whereas captures would live in the lambda object, which is gone once this
  // function returns and the spawned task is still running. The other spawned lambdas here follow
  // the same rule.
  auto apply = [](ChatStateActor& actor, std::string current, std::string room,
                  MucRoomInfo info) -> rt::Task<void> {
    auto opening = tessarin_data::db::open();
    auto pool = co_await std::move(opening);
    if (!pool) co_return;
    // This must come before the write: afterwards the old values are gone and no change could be
    // detected.
    auto reading = chat_db::load_stored_chat_metadata(*pool, current, room);
    auto stored = co_await std::move(reading);
    if (!stored) {
      base::log::warn(kStateLogTarget, "set_muc_room_info failed {}: {}", room,
                      stored.error().to_string());
      co_return;
    }
    const std::string name = trimmed_text(info.name);
    const std::string subject = trimmed_text(info.subject);
    const std::string description = trimmed_text(info.description);
    // No duration means the interval is unknown, not zero, so it stays empty and is left out of
    // the comparison below.
    const std::optional<std::int64_t> interval =
        info.slow_mode_duration ? std::optional(static_cast<std::int64_t>(*info.slow_mode_duration))
                                : std::nullopt;
    // The information is passed on untrimmed; the trimmed copies serve the bookmark and the
    // comparison.
    auto writing = chat_db::set_muc_room_info(*pool, current, room, info);
    auto written = co_await std::move(writing);
    if (!written) {
      base::log::warn(kStateLogTarget, "set_muc_room_info failed {}: {}", room,
                      written.error().to_string());
      co_return;
    }
    // A blank name leaves the bookmark's name alone. The outcome of the update is dropped, so a
    // failure here does not keep the chat itself from being published.
    if (!name.empty()) {
      auto renaming = pool->run([&](SQLite::Database& db) -> base::Result<void> {
        sql::execute(db,
                     "UPDATE bookmarks SET name = ?3 WHERE account = ?1 AND room_jid = ?2 AND "
                     "name <> ?3",
                     current, room, name);
        return base::ok();
      });
      (void)co_await std::move(renaming);
    }
    const auto& before = *stored;
    // An empty new text never counts as a change, and a missing old one compares as empty: "Topic"
    // against "" is no change, a missing title against "New" is one.
    auto differs = [](const std::optional<std::string>& old, const std::string& now) {
      return !now.empty() && old.value_or("") != now;
    };
    // A room without a row, or with one not yet marked as a group, counts as changed whatever the
    // texts say. Otherwise one difference is enough: with a stored interval of 5, blank texts and
    // a 9 publish, blank texts and a 5 do not.
    const bool changed =
        !before || !before->is_group || differs(before->name, name) ||
        differs(before->room_subject, subject) || differs(before->room_description, description) ||
        differs(before->room_title, name) || (interval && *interval != before->time_between_sends);
    if (changed) {
      auto republishing = republish_room(actor, *pool, std::move(current), std::move(room));
      co_await std::move(republishing);
    }
  };
  ctx.spawn(apply(*this, account, std::move(room), std::move(info)));
}

// Stores a room's subject. An empty one is ignored, so it does not clear the stored text. There is
// no comparison with the old subject: a row that was there before is published after each
// successful write.
void ChatStateActor::apply_muc_subject(Context& ctx, std::string room, std::string subject) {
  if (subject.empty()) return;
  auto apply = [](ChatStateActor& actor, std::string current, std::string room,
                  std::string subject) -> rt::Task<void> {
    auto opening = tessarin_data::db::open();
    auto pool = co_await std::move(opening);
    if (!pool) co_return;
    // Only an existing row is written: a subject alone makes no chat.
    auto checking = chat_db::load_stored_chat_metadata(*pool, current, room);
    auto stored = co_await std::move(checking);
    auto writing = chat_db::set_muc_subject(*pool, current, room, trimmed_text(subject));
    auto written = co_await std::move(writing);
    if (!written) {
      base::log::warn(kStateLogTarget, "set_muc_subject failed {}: {}", room,
                      written.error().to_string());
      co_return;
    }
    // A failed check is treated like a missing row: the write has been tried, but nothing is
    // published.
    if (stored && *stored) {
      auto republishing = republish_room(actor, *pool, std::move(current), std::move(room));
      co_await std::move(republishing);
    }
  };
  ctx.spawn(apply(*this, account, std::move(room), std::move(subject)));
}

// Turns one metadata update into one or two row writes that share a single publication. The upsert
// goes first so that the row of a new room exists by the time its join flag is set.
void ChatStateActor::apply_metadata_and_broadcast(
    Context& ctx, tessarin_core::models::ChatMetadataUpdate update) {
  std::string room = update.chat_id.str();
  XmppChat record{.id = update.chat_id};
  record.is_group = update.is_group;
  record.name = update.name;
  record.room_nick = update.room_nick;
  record.room_subject = update.room_subject;
  record.room_description = update.room_description;
  record.room_title = update.room_title;
  std::vector<RoomWrite> writes;
  writes.push_back({[current = account, record = std::move(record)](Pool pool) {
                      return chat_db::upsert_chat_metadata(std::move(pool), current, record);
                    },
                    "apply_metadata_and_broadcast upsert failed "});
  // Without a group_state the pending flag keeps its stored value; false is a value too and clears
  // it.
  if (update.group_state) {
    writes.push_back({[current = account, room, pending = *update.group_state](Pool pool) {
                        return chat_db::set_room_join_pending(std::move(pool), current, room,
                                                              pending);
                      },
                      "apply_metadata_and_broadcast set_room_join_pending failed "});
  }
  ctx.spawn(write_room_and_republish(*this, account, std::move(room), std::move(writes)));
}

// Works on the account passed in, which need not be the actor's current one. It sets the flag on
// the direct chats in one write and then reads the list again to publish them.
void ChatStateActor::set_archive_syncing_and_broadcast(Context& ctx, std::string account_jid,
                                                       bool syncing) {
  auto apply = [](ChatStateActor& actor, std::string current, bool syncing) -> rt::Task<void> {
    auto opening = tessarin_data::db::open();
    auto pool = co_await std::move(opening);
    if (!pool) co_return;
    auto writing = chat_db::set_archive_syncing_all_direct(*pool, current, syncing);
    auto written = co_await std::move(writing);
    if (!written) {
      base::log::warn(kStateLogTarget, "set_archive_syncing_all_direct failed: {}",
                      written.error().to_string());
      co_return;
    }
    // When no row changed, the list is not even loaded, so repeating the same state costs one
    // write and publishes nothing.
    if (!*written) co_return;
    auto loading = chat_db::load_chats(*pool, std::move(current));
    auto chats = co_await std::move(loading);
    if (!chats) co_return;
    for (auto& chat : *chats) {
      // The write only tells that something changed, not which rows, so each one-to-one chat in
      // the loaded list is published.
      if (!chat.is_group) actor.publish(tessarin_proto::events::ChatUpdated{std::move(chat)});
    }
  };
  ctx.spawn(apply(*this, std::move(account_jid), syncing));
}

// Recounts the pending auto-join rooms and announces only the turns, with muc_join_in_progress
// remembering what was said last. For counts of 2, 1, 0, 0 it publishes the start at 2, stays
// silent at 1, publishes the end at the first 0 and is silent again at the second.
void ChatStateActor::update_muc_join_progress(Context& ctx) {
  if (account.empty()) return;
  auto count = [](ChatStateActor& actor, std::string current) -> rt::Task<void> {
    auto counting = count_autojoin_rooms(std::move(current));
    const JoinCounts counts = co_await std::move(counting);
    if (counts.pending > 0) {
      // The flag is tested and set with no co_await in between. A suspension there would let
      // another recount see the old flag and announce the start twice.
      if (actor.muc_join_in_progress) co_return;
      actor.muc_join_in_progress = true;
      actor.publish(tessarin_proto::events::MucAutojoinProgress{.in_progress = true});
      co_return;
    }
    if (!actor.muc_join_in_progress) co_return;
    actor.muc_join_in_progress = false;
    base::log::info(kStateLogTarget, "{} of {} autojoin MUCs connected", counts.connected,
                    counts.total);
    actor.publish(tessarin_proto::events::MucAutojoinProgress{.in_progress = false});
  };
  ctx.spawn(count(*this, account));
}

void ChatStateActor::spawn_muc_room_info_refresh(Context& ctx, std::vector<std::string> rooms,
                                                 std::string reason) {
  // The task gets the actor's address instead of a reference, since it only reports back by
  // message; the reason serves its log lines alone.
  ctx.spawn(refresh_room_info(ctx.address(), std::move(rooms), std::move(reason)));
}

// Starts one independent task for each room that was asked for. An answer with an empty room or
// one outside requested is skipped, so a stray entry cannot create or rename a chat.
void ChatStateActor::handle(messages::UpdateMucRoomInfo m, Context& ctx) {
  for (auto& [room, info] : m.infos) {
    if (room.empty() || !m.requested.contains(room)) continue;
    apply_muc_room_info_and_broadcast(ctx, room, std::move(info));
  }
}

// Makes sure the joined room has a group row, then recounts the join progress.
void ChatStateActor::on_muc_joined(Context& ctx, std::string room, std::string name) {
  auto apply = [](ChatStateActor& actor, Context& context, std::string current, std::string room,
                  std::string name) -> rt::Task<void> {
    if (auto id = tessarin_core::models::parse_jid<tessarin_core::models::ChatId>(room)) {
      std::optional<std::string> stored_name;
      if (!name.empty() && name != room) stored_name = name;
      std::vector<RoomWrite> writes;
      writes.push_back(room_metadata_write(current, std::move(*id), std::move(stored_name),
                                           "MucJoined upsert_chat_metadata failed "));
      auto writing = write_room_and_republish(actor, current, room, std::move(writes));
      co_await std::move(writing);
    }
    // Outside the check above, so a room whose address does not parse still triggers the recount,
    // though it writes no row.
    actor.update_muc_join_progress(context);
  };
  ctx.spawn(apply(*this, ctx, account, std::move(room), std::move(name)));
}

// Clears the room's connected and pending flags and recounts. The recount runs even if the room is
// unknown and nothing was written, which the room state test uses to trigger one.
void ChatStateActor::on_muc_join_failed(Context& ctx, std::string room) {
  auto apply = [](ChatStateActor& actor, Context& context, std::string current,
                  std::string room) -> rt::Task<void> {
    std::vector<RoomWrite> writes;
    writes.push_back({[current, room](Pool pool) {
                        // The first flag is the connection, the second the pending join; a failed
                        // join ends both.
                        return chat_db::set_muc_connection_state(std::move(pool), current, room,
                                                                 false, false);
                      },
                      "MucJoinFailed set_muc_connection_state failed "});
    // Awaited here, not spawned on its own, because the recount that follows must already see the
    // pending flag cleared.
    auto writing = write_room_and_republish(actor, current, room, std::move(writes));
    co_await std::move(writing);
    actor.update_muc_join_progress(context);
  };
  ctx.spawn(apply(*this, ctx, account, std::move(room)));
}

// Stores the new connection state and ends the pending join in either direction. It does not
// recount the join progress, so the end of the joining is announced only when another event brings
// a recount.
void ChatStateActor::on_muc_connection_changed(Context& ctx, std::string room, bool connected) {
  std::vector<RoomWrite> writes;
  writes.push_back({[current = account, room, connected](Pool pool) {
                      return chat_db::set_muc_connection_state(std::move(pool), current, room,
                                                               connected, false);
                    },
                    "MucConnectionChanged set_muc_connection_state failed "});
  // A room that lost its connection is marked as not syncing too, or a sync that was cut off would
  // leave the flag set.
  if (!connected) {
    writes.push_back({[current = account, room](Pool pool) {
                        return chat_db::set_muc_syncing(std::move(pool), current, room, false);
                      },
                      "MucConnectionChanged set_muc_syncing failed "});
  }
  ctx.spawn(write_room_and_republish(*this, account, std::move(room), std::move(writes)));
}

// The room is published only if the flag's write changed the row, so a repeated state stays
// silent.
void ChatStateActor::on_muc_sync_state_changed(Context& ctx, std::string room, bool syncing) {
  std::vector<RoomWrite> writes;
  writes.push_back({[current = account, room, syncing](Pool pool) {
                      return chat_db::set_muc_syncing(std::move(pool), current, room, syncing);
                    },
                    "MucSyncStateChanged set_muc_syncing failed "});
  ctx.spawn(write_room_and_republish(*this, account, std::move(room), std::move(writes)));
}

// Keeps the row of a room the user left as a group chat, clears its connection, sync and pending
// flags and closes it. The steps do not depend on each other's success: a failed one is logged and
// the rest still run.
void ChatStateActor::on_muc_left(Context& ctx, std::string room) {
  auto apply = [](ChatStateActor& actor, Context& context, std::string current,
                  std::string room) -> rt::Task<void> {
    if (auto id = tessarin_core::models::parse_jid<tessarin_core::models::ChatId>(room)) {
      std::vector<RoomWrite> writes;
      // No name is passed, as leaving a room brings no news about what it is called.
      writes.push_back(room_metadata_write(current, std::move(*id), std::nullopt,
                                           "MucLeft upsert_chat_metadata failed "));
      writes.push_back({[current, room](Pool pool) {
                          return chat_db::set_muc_connected(std::move(pool), current, room, false);
                        },
                        "MucLeft set_muc_connected failed "});
      writes.push_back({[current, room](Pool pool) {
                          return chat_db::set_muc_syncing(std::move(pool), current, room, false);
                        },
                        "MucLeft set_muc_syncing failed "});
      writes.push_back({[current, room](Pool pool) {
                          return chat_db::set_room_join_pending(std::move(pool), current, room,
                                                                false);
                        },
                        "MucLeft set_room_join_pending failed "});
      // Closing counts as no change: the chat list leaves closed rooms out anyway.
      writes.push_back({[current, room](Pool pool) -> rt::Task<base::Result<bool>> {
                          auto closing = chat_db::set_closed(std::move(pool), current, room, true);
                          auto closed = co_await std::move(closing);
                          // The error is handed on so that the runner logs it with this step's
                          // text; only success is turned into no change.
                          if (!closed) co_return std::move(closed.error());
                          co_return false;
                        },
                        "MucLeft set_closed failed "});
      auto writing = write_room_and_republish(actor, current, room, std::move(writes));
      co_await std::move(writing);
    }
    // Follows the awaited writes, so a room left while its join was pending no longer counts and
    // may end the announced progress.
    actor.update_muc_join_progress(context);
    actor.schedule_snapshot_write(context);
  };
  ctx.spawn(apply(*this, ctx, account, std::move(room)));
}

// Deletes a chat's row and then refreshes the chat list in the way the caller chose. That second
// step runs even if the database did not open or the delete failed.
void ChatStateActor::remove_chat_row(Context& ctx, std::string chat_id, std::string_view what,
                                     AfterRemoval after) {
  auto remove = [](ChatStateActor& actor, Context& context, std::string current, std::string id,
                   std::string what, AfterRemoval after) -> rt::Task<void> {
    auto opening = tessarin_data::db::open();
    auto pool = co_await std::move(opening);
    if (pool) {
      // The id is passed as a copy because the warning below still needs it, while the account is
      // not used again.
      auto removing = chat_db::remove_chat(*pool, std::move(current), id);
      auto removed = co_await std::move(removing);
      if (!removed) {
        base::log::warn(kHandlersLogTarget, "{}{} err={}", what, id, removed.error().to_string());
      }
    }
    // After the delete, so that the list read next no longer has the row.
    if (after == AfterRemoval::ReloadChatList) {
      actor.load_and_broadcast_chat_list(context);
    } else {
      // Without a reload the cached list would go on holding the deleted chat, so at least its
      // rewrite is scheduled.
      actor.schedule_snapshot_write(context);
    }
  };
  // The text behind the view may be gone before the task logs it, so the task gets its own string.
  ctx.spawn(remove(*this, ctx, account, std::move(chat_id), std::string(what), after));
}

}  // namespace tessarin_app::chat::state
