/*
 * Builds the chat entry for a room invitation from values already received, with no lookup of the
 * room or the inviter.
 */
#include "tessarin_proto/ops/liveness_invite.hpp"

#include "tessarin_core/format.hpp"
#include "tessarin_core/time.hpp"

namespace tessarin_proto::ops::liveness {

tessarin_core::models::XmppMessage direct_invite_notification(
    const engine::inbound::DirectInviteRef& invite) {
  namespace models = tessarin_core::models;
  // Read once so that the shown time and the Unix time agree.
  const std::int64_t now = tessarin_core::time::now_unix();
  const std::string room = invite.room.str();
  models::XmppMessage notice{.id = tessarin_core::time::unique_id("invite"),
                             .chat_id = models::ChatId{.jid = invite.room}};
  notice.sender_id = models::parse_jid<models::MessageSender>(invite.inviter);
  // "bob@x" gives "bob"; without an "@" find returns npos and the whole text is kept.
  notice.sender_name = invite.inviter.substr(0, invite.inviter.find('@'));
  notice.text = "You were invited to join " + room;
  if (!invite.reason.empty()) notice.text += " (" + invite.reason + ")";
  notice.timestamp = tessarin_core::format::local_hm(now);
  notice.timestamp_unix = now;
  notice.is_client_feedback = true;
  return notice;
}

}  // namespace tessarin_proto::ops::liveness
