/*
 * Turns one groupchat message into up to three independent records: a new subject, a configuration
 * change and an occupant id. Each function takes the message by const reference, shares no state
 * with the others and returns nothing as soon as a condition fails, so they can run in any order.
 * They differ in whom they accept as sender: a configuration change must pass the room authority
 * check, while an occupant id needs a sender with a nick.
 */
#include "tessarin_proto/engine/inbound/message_room.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "tessarin_proto/engine/inbound/message_body.hpp"
#include "tessarin_proto/engine/inbound/message_carbon.hpp"
#include "tessarin_proto/engine/inbound/message_media.hpp"
#include "tessarin_proto/engine/inbound/message_route.hpp"
#include "tessarin_proto/engine/origin.hpp"
#include "tessarin_proto/msg_parse.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0045_multi_user_chat.hpp"
#include "xmpp/xep/0421_occupant_id.hpp"

namespace tessarin_proto::engine::inbound::message {

namespace muc = xmpp::xep::muc;

std::optional<MucSubjectChange> extract_muc_subject_update(const xmpp::Element& message) {
  auto room = groupchat_room_jid(message);
  if (!room) return std::nullopt;
  // Keyed by language, the subject without one first.
  const auto subjects = xmpp::texts_by_lang(message, "subject", message.ns());
  if (subjects.empty()) return std::nullopt;
  const auto body = best_body(message).text;
  // A body of nothing but white space counts as no body, so it does not stop the subject change.
  if (!base::trim_white_space(body).empty()) return std::nullopt;
  if (extract_media(message.children(), body)) return std::nullopt;
  std::string subject(base::trim_white_space(subjects.begin()->second));
  // The subject itself is room content: only its size is logged.
  base::log::debug(kLogTarget, "MUC subject update for {}: <redacted> ({} bytes)", *room,
                   subject.size());
  // The room is moved out only here, after the log line has read it.
  return MucSubjectChange{std::move(*room), std::move(subject)};
}

std::optional<MucConfigChange> extract_muc_config_change(const xmpp::Element& message) {
  if (xmpp::message_type(message) != xmpp::MessageType::Groupchat) return std::nullopt;
  auto user = muc::MucUser::first_of(message);
  if (!user) return std::nullopt;
  bool changed = false;
  std::optional<bool> non_anonymous;
  // A later status overwrites an earlier one: 172 then 173 ends as false, while 104 marks a change
  // and leaves the anonymity as it was.
  for (auto status : user->statuses) {
    if (status == muc::Status::ConfigurationChanged) {
      changed = true;
    } else if (status == muc::Status::NowNonAnonymous) {
      changed = true;
      non_anonymous = true;
    } else if (status == muc::Status::NowSemiAnonymous) {
      changed = true;
      non_anonymous = false;
    }
  }
  if (!changed) return std::nullopt;
  auto from = msg_parse::from_jid(message);
  // Checked only once a change is found, so ordinary occupant messages cause no warning.
  if (auto room = origin::validate_room_authority(from); !room) {
    base::log::warn(kLogTarget, "ignoring MUC config change: {}", room.error().to_string());
    return std::nullopt;
  }
  if (from->str().empty()) return std::nullopt;
  return MucConfigChange{from->str(), non_anonymous};
}

std::optional<OccupantIdentifierRef> extract_occupant_identifier(const xmpp::Element& message) {
  if (xmpp::message_type(message) != xmpp::MessageType::Groupchat) return std::nullopt;
  auto from = msg_parse::from_jid(message);
  if (!from) return std::nullopt;
  const std::string& text = from->str();
  const auto slash = text.find('/');
  // The first slash ends the room part, as a resource may contain more: "room/a/b" gives room
  // "room" and nick "a/b". A missing or trailing slash means no nick, hence no occupant.
  if (slash == std::string::npos || slash + 1 == text.size()) return std::nullopt;
  auto id = xmpp::xep::occupant_id::first_of(message);
  if (!id || id->empty()) return std::nullopt;
  return OccupantIdentifierRef{text.substr(0, slash), text.substr(slash + 1), std::move(*id),
                               std::nullopt};
}

}  // namespace tessarin_proto::engine::inbound::message
