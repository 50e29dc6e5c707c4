#pragma once

// The stanzas the account sends, each built whole from read-only records: the chat message with
// every extension it asks for (outbound/message.cpp), the other messages with which the user
// acts on a chat (outbound/other.cpp), and the own presence, room joins, blocking requests and
// invitations (outbound/presence.cpp). Builders are pure: they log nothing, send nothing, and
// give nothing when an address does not parse or a required nickname or id is empty. Positions
// inside a body count code points.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessarin_core/controller.hpp"
#include "tessarin_core/models.hpp"
#include "tessarin_proto/engine/mentions.hpp"
#include "xmpp/element.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0085_chat_state_notifications.hpp"
#include "xmpp/xep/0153_vcard_update.hpp"

namespace tessarin_proto::engine::outbound {

// ---- The chat message ----

// The message stanza of a text-bearing command (text, roster share, location, live location
// with a non-empty text), nothing for the other kinds. Its payloads, in order: origin-id;
// for a group the mentions (and references for people with a JID); the translation
// descriptors; the roster exchange or the location (with their fallbacks) and the live-location
// start; the reply and its quote fallback; the attach marker; markable; for one-to-one the
// receipt request (and an empty muc#user <x/> to a room occupant); the chat state "active"
// while typing notifications are on; the delay of a stamp time; the link metadata. The own
// account is accepted for the callers' sake; the stanza carries no "from".
std::optional<xmpp::Element> build_send_message(
    const tessarin_core::controller::SendMessageCommand& command, std::string_view own_jid,
    const std::vector<ResolvedMention>& mentions);

// The mentions of the local echo of an outgoing message: an explicit mention per person (with
// the span of its text in `text`) and per group, and the JIDs of the people, in order. Plain
// text specifications give nothing.
std::pair<std::vector<tessarin_core::models::ExplicitMention>, std::vector<xmpp::Jid>>
local_echo_mentions(std::string_view text,
                    const std::vector<tessarin_core::controller::MentionSpec>& specs);

// The text escaped for a double-quoted XML attribute: "&", "<", ">" and the double quote, in
// that order (an ampersand that begins an entity is escaped too); the apostrophe stays.
std::string xml_escape_attr(std::string_view text);

// The quote prefix of a reply: "> ", the line and "\n" for each line of the quoted text (a
// "\r" before "\n" is no part of the line; a final line break starts no empty line); empty
// when the quoted text is blank.
std::string quote_prefix(std::string_view quoted);

// ---- Other messages ----

// A follow-up of type normal with the translation's body under its language as stored, the
// origin-id and the <apply-to/> fastening the translation to `target_id`.
xmpp::Element build_fastened_translation_message(
    const tessarin_core::controller::SendMessageCommand& follow_up, std::string_view target_id,
    const tessarin_core::models::MessageTranslation& translation);

std::optional<xmpp::Element> build_chat_state_message(std::string_view to, bool group,
                                                      xmpp::xep::chat_states::ChatState state);
// A message without id or body carrying `element` and the "no-store" hint.
std::optional<xmpp::Element> build_transient_message(std::string_view to, bool group,
                                                     xmpp::Element element);
std::optional<xmpp::Element> build_live_location_update(std::string_view to, bool group,
                                                        double latitude, double longitude,
                                                        std::string_view session_id);
std::optional<xmpp::Element> build_live_location_stop(std::string_view to, bool group,
                                                      std::string_view session_id);
// Id "rxn-" and the wall-clock nanoseconds; the reactions element may be empty.
std::optional<xmpp::Element> build_reactions_message(std::string_view to, bool group,
                                                     std::string_view message_id,
                                                     const std::vector<std::string>& reactions);
// A headline with id "attn-" and the wall-clock nanoseconds.
std::optional<xmpp::Element> build_attention_message(std::string_view to);
// The notice body (fallback over all of it) and the <retract id/>.
std::optional<xmpp::Element> build_retraction_message(std::string_view to, bool group,
                                                      std::string_view message_id);
// An IQ set to the room with <moderate id><retract/><reason/>?</moderate>; nothing for an
// empty message id.
std::optional<xmpp::Element> build_moderation_iq(std::string iq_id, std::string_view room,
                                                 std::string_view message_id,
                                                 const std::optional<std::string>& reason);

// The body of every retraction message, 89 characters.
inline constexpr std::string_view kRetractionNotice =
    "This person attempted to retract a previous message, but it's unsupported by your client.";

// ---- Presence, rooms, blocking, invitations ----

struct PresenceDetails {
  // Written only when not empty.
  std::optional<std::string> status;
  // Absent: plain available.
  std::optional<xmpp::PresenceShow> show;
  std::int8_t priority = 0;
  // The last user activity, Unix seconds.
  std::optional<std::int64_t> idle_since;
  xmpp::xep::vcard_update::VcardUpdate avatar;
};

// Decorates an available presence: capabilities (node: the program's own namespace URI; "ver":
// the sha-1 hash over the identity and the features the client advertises now), the
// avatar advertisement, show, a non-empty status, the priority and the idle time.
void decorate_available(xmpp::Element& presence, const PresenceDetails& details);
// An available decorated presence, or a bare unavailable one; neither has a "to".
xmpp::Element build_presence(bool available, PresenceDetails details);
// The decorated available presence to room/nick; nothing for an empty nick or a bad address.
std::optional<xmpp::Element> build_muc_presence_update(std::string_view room, std::string_view nick,
                                                       PresenceDetails details);
// A join presence to room/nick: the muc <x/> (with <history maxstanzas='0'/> when asked),
// then the avatar advertisement when given.
std::optional<xmpp::Element> build_muc_join(
    std::string_view room, std::string_view nick, bool no_history,
    const std::optional<xmpp::xep::vcard_update::VcardUpdate>& avatar);

xmpp::Element build_blocklist_request(std::string iq_id);
std::optional<xmpp::Element> build_block_iq(std::string iq_id, std::string_view jid);
std::optional<xmpp::Element> build_unblock_iq(std::string iq_id, std::string_view jid);

// A chat message without id or body to the invitee: the carbons "private" marker, then
// <x xmlns='jabber:x:conference' jid reason?/>. Nothing when the invitee or the room is no JID.
std::optional<xmpp::Element> build_direct_invite(std::string_view invitee, std::string_view room,
                                                 std::string_view reason);

}  // namespace tessarin_proto::engine::outbound
