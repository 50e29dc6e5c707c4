#include "tessarin_session/actor/bootstrap.hpp"

#include <utility>

#include "base/log.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat_flags.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_data/db/chat_metadata.hpp"
#include "tessarin_data/db/roster.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/session.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_session::actor::bootstrap {

rt::Task<base::Result<void>> OnlineBootstrapFlow::execute() {
  base::log::info(kLogTarget, "Online bootstrap: start (bare={} mode={})", own_bare_jid,
                  resumed ? "resumed" : "fresh");
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kLogTarget, "Online bootstrap: db open failed: {}", pool.error().to_string());
    bus.do_send(tessarin_proto::events::PublishEvent::from(
        tessarin_proto::events::ProfileReady{.resumed = resumed}));
    co_return base::ok();
  }
  base::log::debug(kLogTarget, "Online bootstrap: db open OK");
  // The session client of the application layer reaches this session from now on. Only the
  // write pool's failure fails it, and that pool has just opened.
  auto installing = session::SessionState::open(own_bare_jid, bound_full_jid, actor);
  if (auto installed = co_await std::move(installing); !installed) co_return installed;
  base::log::info(kLogTarget, "TIMING: set_session_state done");
  co_return base::ok();
}

std::string nick_or_fallback(std::string_view nick, std::string_view fallback) {
  const bool blank = nick.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
  return std::string(blank ? fallback : nick);
}

rt::Task<std::map<std::string, std::string>> load_resume_autojoin_rooms(
    tessarin_data::db::Pool pool, std::string own_jid) {
  std::string fallback;
  if (auto jid = xmpp::Jid::parse(own_jid)) fallback = std::string(jid->node());
  const std::string account = own_jid;

  auto loading_nicks = tessarin_data::db::chat::load_persisted_room_nicks(pool, account);
  auto persisted = co_await std::move(loading_nicks);
  const std::map<std::string, std::string> nicks =
      persisted ? std::move(*persisted) : std::map<std::string, std::string>();
  auto stored_nick = [&](const std::string& room) -> std::optional<std::string> {
    auto it = nicks.find(room);
    if (it == nicks.end()) return std::nullopt;
    return it->second;
  };

  std::map<std::string, std::string> rooms;
  auto loading_connected = tessarin_data::db::chat::load_connected_muc_ids(pool, account);
  auto connected = co_await std::move(loading_connected);
  if (connected) {
    for (const auto& room : *connected) {
      rooms.insert_or_assign(room, stored_nick(room).value_or(fallback));
    }
  } else {
    base::log::warn(kLogTarget, "resume seed: load_connected_muc_ids failed: {}",
                    connected.error().to_string());
  }
  auto loading_autojoin = tessarin_data::db::roster::load_autojoin_bookmarks(pool, account);
  auto autojoin = co_await std::move(loading_autojoin);
  if (autojoin) {
    for (const auto& [room, nick] : *autojoin) {
      rooms.insert_or_assign(room, stored_nick(room).value_or(nick_or_fallback(nick, fallback)));
    }
  } else {
    base::log::warn(kLogTarget, "resume seed: load_autojoin_rooms failed: {}",
                    autojoin.error().to_string());
  }
  co_return rooms;
}

std::optional<tessarin_core::controller::SendMessageCommand> new_resend_command(
    tessarin_data::db::message::StuckQueuedMessage row, const std::string& account) {
  using tessarin_core::controller::LocalMessageId;
  using tessarin_core::controller::OutgoingMessageContent;
  auto local_id = LocalMessageId::from_string(std::move(row.uid));
  if (!local_id) return std::nullopt;
  auto chat = tessarin_core::models::ChatId::from_str(row.chat_id.str());
  if (!chat) return std::nullopt;
  return tessarin_core::controller::SendMessageCommand{
      .chat_id = std::move(*chat),
      .local_id = std::move(*local_id),
      .account = account,
      .content = OutgoingMessageContent{OutgoingMessageContent::Text{.text = std::move(row.body)}},
      .reply = {.id = std::move(row.reply_to_id), .text = std::move(row.reply_to_text)},
      .link_metadata = std::move(row.link_metadata),
      .timestamp = row.ts,
      .is_group = row.is_group,
  };
}

}  // namespace tessarin_session::actor::bootstrap
