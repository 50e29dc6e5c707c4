// The builders of tessarin_proto::engine::outbound for the messages with which the user acts on
// a chat besides sending text: fastened translations, chat states, transient live-location
// messages, reactions, attention, retraction and moderation.

#include <chrono>

#include "base/utf8.hpp"
#include "tessarin_proto/engine/fallback.hpp"
#include "tessarin_proto/engine/outbound.hpp"
#include "tessarin_proto/langtrans.hpp"
#include "tessarin_proto/live_location.hpp"
#include "xmpp/xep/0224_attention.hpp"
#include "xmpp/xep/0359_unique_stable_stanza_ids.hpp"
#include "xmpp/xep/0424_message_retraction.hpp"
#include "xmpp/xep/0444_message_reactions.hpp"

namespace tessarin_proto::engine::outbound {

namespace {

// The hints of XEP-0334.
constexpr std::string_view kHintsNs = "urn:xmpp:hints";

// The flag alone decides; the address is not looked at. A room occupant's address with `group`
// false therefore gives a chat message, which the room passes on to that occupant privately.
xmpp::MessageType type_for(bool group) {
  return group ? xmpp::MessageType::Groupchat : xmpp::MessageType::Chat;
}

// A message of `type` to `to` without id or body; nothing when `to` is no JID.
std::optional<xmpp::Element> message_to(std::string_view to, xmpp::MessageType type) {
  // The written address is the parsed JID turned back into text, so it can differ from what the
  // caller passed, for instance in letter case.
  auto jid = xmpp::Jid::parse(to);
  if (!jid) return std::nullopt;
  return xmpp::make_message(type).set_attr("to", jid->str());
}

// `prefix` and the wall clock in nanoseconds since the epoch (0 for a clock before the epoch;
// the clock's own count is a signed 64-bit number of nanoseconds, so it always fits).
std::string clock_id(std::string_view prefix) {
  // The tick length of system_clock is up to the implementation, so the count is converted to
  // nanoseconds before it goes into an id.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return std::string(prefix) + std::to_string(nanos < 0 ? 0 : nanos);
}

}  // namespace

// Returns a plain Element where the builders below return an optional: the address comes from the
// command's typed chat id, so there is no text to parse that could fail. The command's content is
// not read; the body is the translation.
xmpp::Element build_fastened_translation_message(
    const tessarin_core::controller::SendMessageCommand& follow_up, std::string_view target_id,
    const tessarin_core::models::MessageTranslation& translation) {
  // The tag is not shortened here: for "pt-BR" xml:lang stays "pt-BR", while the langtrans payload
  // of the same message says "pt".
  xmpp::Element body("body", std::string(xmpp::ns::kClient));
  // The language as stored; a body without language has no xml:lang.
  if (!translation.lang.empty()) body.set_attr("xml:lang", translation.lang);
  // The local id serves both as stanza id and as origin id. `target_id`, the message being
  // translated, appears in the fastening alone.
  return xmpp::make_message(xmpp::MessageType::Normal)
      .set_attr("to", follow_up.chat_id.str())
      .set_attr("id", follow_up.local_id.str())
      .append(std::move(body).append_text(translation.body))
      .append(xmpp::xep::sid::OriginId{follow_up.local_id.str()}.to_element())
      .append(langtrans::serialize_fastened(std::string(target_id), translation));
}

// A chat state goes out without id, body or storage hint. When `to` is no JID, the empty optional
// of message_to is passed through.
std::optional<xmpp::Element> build_chat_state_message(std::string_view to, bool group,
                                                      xmpp::xep::chat_states::ChatState state) {
  auto message = message_to(to, type_for(group));
  if (message) message->append(xmpp::xep::chat_states::to_element(state));
  return message;
}

// Takes over `element`, which is dropped when the address does not parse. The payload comes before
// the hint, and the message gets no id.
std::optional<xmpp::Element> build_transient_message(std::string_view to, bool group,
                                                     xmpp::Element element) {
  auto message = message_to(to, type_for(group));
  if (!message) return std::nullopt;
  message->append(std::move(element));
  // Asks servers to keep the message out of archives and offline storage, since it matters just
  // while it is fresh.
  message->append(xmpp::Element("no-store", std::string(kHintsNs)));
  return message;
}

// `session_id` becomes the id of the payload, as it does in build_live_location_stop. It ties the
// updates and the stop together, so the caller passes the same value throughout a session.
std::optional<xmpp::Element> build_live_location_update(std::string_view to, bool group,
                                                        double latitude, double longitude,
                                                        std::string_view session_id) {
  return build_transient_message(
      to, group,
      live_location::LiveLocationUpdate{std::string(session_id), latitude, longitude}.to_element());
}

std::optional<xmpp::Element> build_live_location_stop(std::string_view to, bool group,
                                                      std::string_view session_id) {
  return build_transient_message(
      to, group, live_location::LiveLocationStop{std::string(session_id)}.to_element());
}

// `reactions` is the sender's complete set for that message, because a newer set replaces the
// earlier one. An empty list is therefore valid input and withdraws the reactions.
std::optional<xmpp::Element> build_reactions_message(std::string_view to, bool group,
                                                     std::string_view message_id,
                                                     const std::vector<std::string>& reactions) {
  auto message = message_to(to, type_for(group));
  if (!message) return std::nullopt;
  // This is the message's own id; the id of the message reacted to goes into the payload.
  message->set_attr("id", clock_id("rxn-"));
  message->append(xmpp::xep::reactions::Reactions{std::string(message_id), reactions}.to_element());
  return message;
}

// There is no `group` flag: a room address gets the headline type too.
std::optional<xmpp::Element> build_attention_message(std::string_view to) {
  auto message = message_to(to, xmpp::MessageType::Headline);
  if (!message) return std::nullopt;
  namespace attention = xmpp::xep::attention;
  message->set_attr("id", clock_id("attn-"));
  message->append(xmpp::Element(std::string(attention::kElement), std::string(attention::kNs)));
  return message;
}

std::optional<xmpp::Element> build_retraction_message(std::string_view to, bool group,
                                                      std::string_view message_id) {
  auto message = message_to(to, type_for(group));
  if (!message) return std::nullopt;
  namespace retraction = xmpp::xep::retraction;
  // The notice is what clients without support for retraction display.
  message->append(
      xmpp::Element("body", std::string(xmpp::ns::kClient)).append_text(kRetractionNotice));
  message->append(retraction::Retract{std::string(message_id)}.to_element());
  // Fallback ranges count Unicode characters, not bytes, and the end is exclusive. The present
  // notice gives 0 to 89; a byte count would overshoot as soon as the notice held a character
  // beyond ASCII.
  const auto end = static_cast<std::uint32_t>(base::scalar_count(kRetractionNotice));
  // Marks the whole body as fallback for the retraction namespace, so that a supporting client can
  // hide it. The range must be measured on the same text as the body.
  message->append(fallback::build_fallback(retraction::kNs, {}, 0, end).to_element());
  return message;
}

// Moderation is a request to the room, not a message to its occupants, so the outcome comes back
// as an IQ answer carrying `iq_id`. Nothing is built for an empty message id or a room that is no
// JID.
std::optional<xmpp::Element> build_moderation_iq(std::string iq_id, std::string_view room,
                                                 std::string_view message_id,
                                                 const std::optional<std::string>& reason) {
  if (message_id.empty()) return std::nullopt;
  auto jid = xmpp::Jid::parse(room);
  if (!jid) return std::nullopt;
  namespace retraction = xmpp::xep::retraction;
  retraction::Moderate moderate{std::string(message_id), {}, std::nullopt};
  // An absent and an empty reason give the same request, one without a reason element.
  if (reason && !reason->empty()) moderate.reason = retraction::Reason{*reason};
  return xmpp::make_iq(xmpp::IqType::Set, std::move(iq_id))
      .set_attr("to", jid->str())
      .append(moderate.to_element());
}

}  // namespace tessarin_proto::engine::outbound
