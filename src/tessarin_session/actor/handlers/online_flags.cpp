/*
 * Brings the stored group-chat flags in line with a new stream, and finds the own nickname for a
 * received room message. After a resumption the autojoin rooms are handled one at a time: the flag
 * is written first, then the chat is read back and sent to the bus, so the read comes after the
 * write. Both coroutines keep no state of their own and work through the pool and the bus they are
 * given.
 */
#include "tessarin_session/actor/handlers/online_flags.hpp"

#include <unordered_set>
#include <utility>

#include "tessarin_data/db/chat_flags.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_data/db/chat_metadata.hpp"
#include "tessarin_proto/engine/inbound/message_carbon.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/actor/bootstrap.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_session::actor::handlers {

rt::Task<base::Result<void>> apply_online_session_flags(
    tessarin_data::db::Pool pool, rt::Addr<tessarin_proto::events::EventBus> bus,
    std::string own_jid, bool resumed) {
  namespace chat = tessarin_data::db::chat;
  if (!resumed) {
    auto resetting = chat::reset_session_flags(pool, own_jid);
    co_return co_await std::move(resetting);
  }
  auto loading_rooms = bootstrap::load_resume_autojoin_rooms(pool, own_jid);
  const auto rooms = co_await std::move(loading_rooms);
  auto loading_closed = chat::load_closed_chat_ids(pool, own_jid);
  // A failed read counts as no closed chats, so the rooms are still handled.
  const std::unordered_set<std::string> closed =
      (co_await std::move(loading_closed)).value_or(std::unordered_set<std::string>());
  for (const auto& [room, nick] : rooms) {
    if (closed.contains(room)) continue;
    auto marking = chat::set_muc_syncing(pool, own_jid, room, true);
    // The first error ends the walk; rooms marked before it stay marked.
    if (auto marked = co_await std::move(marking); !marked) co_return std::move(marked.error());
    // Only rooms with a chat row: load_chat would give an autojoin bookmark's placeholder.
    auto reading_row = chat::load_stored_chat_metadata(pool, own_jid, room);
    auto row = co_await std::move(reading_row);
    if (!row) co_return std::move(row.error());
    if (!*row) continue;
    auto loading_chat = chat::load_chat(pool, own_jid, room);
    auto loaded = co_await std::move(loading_chat);
    if (!loaded) co_return std::move(loaded.error());
    if (!*loaded) continue;
    auto publishing = bus.send(tessarin_proto::events::PublishEvent::from(
        tessarin_proto::events::ChatUpdated{std::move(**loaded)}));
    if (auto published = co_await std::move(publishing); !published) {
      co_return std::move(published.error());
    }
  }
  co_return base::ok();
}

rt::Task<std::string> load_own_nick(std::string account, const xmpp::Element& stanza,
                                    tessarin_data::db::Pool pool) {
  // The stanza is held by reference and read only before the first co_await, so it must stay alive
  // until the task has run that far.
  if (xmpp::stanza_kind(stanza) != xmpp::StanzaKind::Message) co_return std::string();
  auto room = tessarin_proto::engine::inbound::message::effective_room_jid_for_message(stanza);
  if (!room) co_return std::string();
  auto reading =
      tessarin_data::db::chat::room_nick_for_chat(pool, std::move(account), std::move(*room));
  auto nick = co_await std::move(reading);
  // The outer check is for a failed read, the inner one for a room without a nickname.
  if (!nick || !*nick) co_return std::string();
  co_return std::move(**nick);
}

}  // namespace tessarin_session::actor::handlers
