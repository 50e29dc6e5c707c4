/*
 * Applies bookmark changes made by another client in two steps. The coroutine writes the rows,
 * sends leave and nick change presences, and collects what is left to do; the dispatch function
 * then carries that out on the actor's own state and event bus. The collected effects are returned
 * only when every required write succeeded, so an error midway drops them all, although presences
 * already sent are not taken back.
 */
#include "tessarin_session/actor/bookmarks.hpp"

#include <utility>

#include "base/log.hpp"
#include "tessarin_core/jid_text.hpp"
#include "tessarin_data/db/chat_flags.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_data/db/chat_metadata.hpp"
#include "tessarin_data/db/roster.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_session::actor::bookmarks {
namespace {

constexpr std::string_view kBookmarkMucTarget = "tessarin_proto::ops::muc";
constexpr std::string_view kBookmarkPersistTarget = "tessarin_session::actor::persist";

namespace bookmark_db = tessarin_data::db::roster;
namespace bookmark_chat_db = tessarin_data::db::chat;
namespace bookmark_events = tessarin_proto::events;

// Text of only blanks gives an empty string. For "  ab " the first kept index is 2 and the last is
// 3, so the length is 3 - 2 + 1 = 2.
std::string bookmark_trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::string();
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The stored nickname of the room; none when there is none or it cannot be read.
rt::Task<std::optional<std::string>> stored_room_nick(tessarin_data::db::Pool pool,
                                                      std::string account, std::string room) {
  auto reading = bookmark_chat_db::persisted_room_nick_for_chat(std::move(pool), std::move(account),
                                                                std::move(room));
  auto nick = co_await std::move(reading);
  if (!nick || !*nick || (*nick)->empty()) co_return std::nullopt;
  co_return std::move(**nick);
}

void send_room_presence(const tessarin_proto::transport::XmppSender& sender,
                        const std::string& room, const std::string& nick, bool leave) {
  const std::string occupant = nick.empty() ? room : room + "/" + nick;
  auto jid = xmpp::Jid::parse(occupant);
  if (!jid) {
    if (leave) {
      base::log::warn(kBookmarkMucTarget, "MUC leave: invalid occupant jid '{}': {}", occupant,
                      jid.error().to_string());
    } else {
      base::log::warn(kBookmarkMucTarget, "MUC nick change for {} has an invalid nick '{}'", room,
                      nick);
    }
    return;
  }
  xmpp::Element presence("presence", "jabber:client");
  presence.set_attr("to", jid->str());
  if (leave) presence.set_attr("type", "unavailable");
  if (auto sent = sender.send_stanza(std::move(presence)); !sent) {
    base::log::warn(kBookmarkMucTarget, "{} presence for {} failed: {}",
                    leave ? "MUC leave" : "MUC nick change", room, sent.error().to_string());
  }
}

}  // namespace

rt::Task<base::Result<BookmarkSyncEffects>> sync_bookmark_db(
    tessarin_data::db::Pool pool, std::string account,
    std::vector<tessarin_proto::engine::inbound::BookmarkRef> published,
    std::vector<std::string> retracted,
    std::optional<tessarin_proto::transport::XmppSender> sender) {
  BookmarkSyncEffects effects;
  for (std::string& room : retracted) {
    if (sender) {
      // The nick is read and the leave sent before the deletes below, since they may take away the
      // row it comes from.
      auto looking = stored_room_nick(pool, account, room);
      std::optional<std::string> nick = co_await std::move(looking);
      if (!nick) nick = account.substr(0, account.find('@'));
      send_room_presence(*sender, room, *nick, true);
    }
    auto deleting = bookmark_db::delete_bookmark(pool, account, room);
    if (auto deleted = co_await std::move(deleting); !deleted) co_return std::move(deleted.error());
    auto removing = bookmark_chat_db::remove_chat(pool, account, room);
    if (auto removed = co_await std::move(removing); !removed) co_return std::move(removed.error());
    // The name is moved only now because both deletes needed it, and it is listed only after both
    // succeeded.
    effects.removed_rooms.push_back(std::move(room));
  }
  for (auto& bookmark : published) {
    const std::string& room = bookmark.room_jid;
    // Copied and not moved, since room refers into the bookmark and is used through the rest of
    // the loop body.
    effects.updated_rooms.push_back(room);
    auto upserting = bookmark_db::upsert_bookmark(pool, account, room, bookmark.nick,
                                                  bookmark.autojoin, bookmark.name);
    if (auto done = co_await std::move(upserting); !done) co_return std::move(done.error());
    auto extending = bookmark_db::set_bookmark_extensions(pool, account, room, bookmark.extensions);
    if (auto done = co_await std::move(extending); !done) co_return std::move(done.error());
    auto pinning = bookmark_chat_db::set_pinned(pool, account, room, bookmark.pinned);
    if (auto done = co_await std::move(pinning); !done) co_return std::move(done.error());
    auto notifying = bookmark_chat_db::set_notification_setting(pool, account, room,
                                                                bookmark.notification_setting);
    if (auto done = co_await std::move(notifying); !done) co_return std::move(done.error());
    // Loaded after the pin and notification writes so that the chat passed on to listeners
    // reflects them. A room without a chat row is no error and just yields no chat event.
    auto loading = bookmark_chat_db::load_chat(pool, account, room);
    auto chat = co_await std::move(loading);
    if (!chat) co_return std::move(chat.error());
    if (*chat) effects.changed_chats.push_back(std::move(**chat));
    auto reading = bookmark_chat_db::muc_connection_state(pool, account, room);
    auto state = co_await std::move(reading);
    // A state that is missing or cannot be read counts as not connected, so an autojoin room is
    // then queued for joining instead of ending the sync with an error.
    const bool connected = state && *state && (*state)->connected;
    if (bookmark.autojoin && !connected) {
      effects.rooms_to_join.emplace_back(room, bookmark.nick);
      continue;
    }
    // Past this point the room is connected and a sender exists, the two things a nick change
    // needs.
    if (!connected || !sender) continue;
    const std::string nick = bookmark_trim(bookmark.nick);
    if (nick.empty()) continue;
    auto looking = stored_room_nick(pool, account, room);
    std::optional<std::string> stored = co_await std::move(looking);
    // Without a stored nick there is nothing to compare with, so no rename is sent. The same holds
    // when nick_eq finds both nicks equal.
    if (!stored || tessarin_core::nick_eq(*stored, nick)) continue;
    base::log::info(kBookmarkPersistTarget,
                    "bookmark sync: {} renamed to '{}' by another client; sending nick change",
                    room, bookmark.nick);
    send_room_presence(*sender, room, bookmark.nick, false);
  }
  co_return std::move(effects);
}

// Removals are announced first, then changed chats, then updated bookmarks, and joins are
// requested last. Taking effects by value lets each entry be moved into its event.
void dispatch_bookmark_effects(XmppActor& actor, BookmarkSyncEffects effects) {
  for (std::string& room : effects.removed_rooms) {
    // Must come before the event, which moves the room name away.
    actor.muc.forget_room_nick(room);
    actor.bus.do_send(bookmark_events::PublishEvent::from(
        bookmark_events::MucRemoved{.room_jid = std::move(room)}));
  }
  for (auto& chat : effects.changed_chats) {
    actor.bus.do_send(
        bookmark_events::PublishEvent::from(bookmark_events::ChatUpdated{.chat = std::move(chat)}));
  }
  for (std::string& room : effects.updated_rooms) {
    actor.bus.do_send(bookmark_events::PublishEvent::from(
        bookmark_events::BookmarkUpdated{.room_jid = std::move(room)}));
  }
  // Nothing is posted for an empty list or while the actor has no self_addr. Otherwise all rooms
  // travel in one request marked as a batch.
  if (!effects.rooms_to_join.empty() && actor.self_addr) {
    InboundRecipients::post(
        actor.inbound_recipients.join_muc,
        messages::JoinMuc{.rooms = std::move(effects.rooms_to_join), .batch = true}, "room join");
  }
}

}  // namespace tessarin_session::actor::bookmarks
