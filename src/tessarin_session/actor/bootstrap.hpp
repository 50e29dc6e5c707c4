#pragma once

// What brings a usable stream online: the online bootstrap flow that each fresh bind or
// finished resumption starts (contacts, rooms, catch-up, resend; it comes with the bootstrap
// work and does nothing until then), the rooms to revalidate after a resumption, and the
// command that resends a stranded text send.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "tessarin_core/controller.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor::bootstrap {

inline constexpr std::string_view kLogTarget = "tessarin_session::actor::bootstrap";

struct OnlineBootstrapFlow {
  rt::Addr<XmppActor> actor;
  std::string own_bare_jid;
  std::string bound_full_jid;
  // The connection epoch the flow serves.
  std::uint64_t epoch = 0;
  std::optional<std::string> sm_stream_id;
  rt::Addr<tessarin_proto::events::EventBus> bus;
  std::optional<tessarin_proto::transport::XmppSender> sender;
  bool resumed = false;
  bool rosterver = false;

  rt::Task<base::Result<void>> execute();
};

// The nickname when it is not blank, else the fallback.
std::string nick_or_fallback(std::string_view nick, std::string_view fallback);

// The rooms to revalidate after a resumption, with the own nickname to use in each: the
// connected rooms and the autojoin bookmarks (a bookmark replaces a connected entry). The
// nickname is the stored one (the chat row's, else the bookmark's), else the bookmark's own,
// else `own_jid`'s local part. Failed reads are logged and give fewer rooms.
rt::Task<std::map<std::string, std::string>> load_resume_autojoin_rooms(
    tessarin_data::db::Pool pool, std::string own_jid);

// The command that sends a queued text row again; none for a row without uid.
std::optional<tessarin_core::controller::SendMessageCommand> new_resend_command(
    tessarin_data::db::message::StuckQueuedMessage row, const std::string& account);
// The command that sends a queued media row again; none for a row without uid or of a type
// that is no media type.
std::optional<tessarin_core::controller::SendMessageCommand> new_media_resend_command(
    tessarin_data::db::message::StuckQueuedMedia row, const std::string& account);

// Hands every row of the batch back to the session actor as SendMessage, oldest first, without
// waiting; a media row whose file is gone is marked Failed instead.
rt::Task<void> dispatch_resend_batch(tessarin_data::db::message::ResendBatch batch,
                                     std::string account, rt::Addr<XmppActor> actor,
                                     tessarin_data::db::Pool pool);

}  // namespace tessarin_session::actor::bootstrap
