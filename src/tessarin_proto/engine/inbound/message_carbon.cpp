/*
 * Replaces a carbon copy by the message it forwards and works out which room a group message
 * belongs to. Unwrapping checks the outer sender before it looks at the children, and gives the
 * message back with the caller's provenance when no wrapper is accepted. The room lookup tries
 * forwarded group messages first and the outer message last. No state is kept between calls.
 */
#include "tessarin_proto/engine/inbound/message_carbon.hpp"

#include "base/log.hpp"
#include "tessarin_proto/engine/inbound/message_route.hpp"
#include "tessarin_proto/engine/origin.hpp"
#include "tessarin_proto/msg_parse.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0280_message_carbons.hpp"
#include "xmpp/xep/0384_omemo.hpp"

namespace tessarin_proto::engine::inbound::message {

namespace {

namespace carbons = xmpp::xep::carbons;

// Keeps a missing attribute (None) apart from an empty one (Some("")) in the log line.
std::string debug_form(std::optional<std::string_view> value) {
  return value ? "Some(\"" + std::string(*value) + "\")" : "None";
}

}  // namespace

UnwrappedCarbon unwrap_carbon_with_delay(xmpp::Element message, std::string_view own_bare_jid,
                                         MessageProvenance fallback) {
  // Must come before the loop: a carbon with the wrong outer sender is then never parsed, and its
  // forwarded message cannot take the place of the outer one.
  if (auto valid = origin::validate_carbon_sender(message, own_bare_jid); !valid) {
    base::log::warn(kLogTarget, "not unwrapping carbon: {}", valid.error().to_string());
    return {std::move(message), fallback, std::nullopt};
  }
  for (const auto& child : message.children()) {
    auto carbon = carbons::Carbon::parse(child);
    if (!carbon) continue;
    return {std::move(carbon->forwarded.message),
            carbon->direction == carbons::Direction::Received ? MessageProvenance::CarbonReceived
                                                              : MessageProvenance::CarbonSent,
            std::move(carbon->forwarded.delay)};
  }
  return {std::move(message), fallback, std::nullopt};
}

void log_inbound_carbon(std::string_view direction, const xmpp::Element& outer,
                        const xmpp::Element& inner) {
  // Leaves before the child search and the string building when nobody would see the line.
  if (!base::log::enabled(base::log::Level::Debug, kCarbonsLogTarget)) return;
  const bool omemo2 = inner.has_child("encrypted", xmpp::xep::omemo::kOmemo2Ns);
  base::log::debug(
      kCarbonsLogTarget,
      "carbon received: direction={} outer_from={} outer_to={} outer_id={} "
      "inner_from={} inner_to={} inner_type={} inner_id={} omemo2={} "
      "xml=<redacted>",
      direction, debug_form(outer.attr("from")), debug_form(outer.attr("to")),
      debug_form(outer.attr("id")), debug_form(inner.attr("from")), debug_form(inner.attr("to")),
      debug_form(xmpp::type_name(xmpp::message_type(inner))), debug_form(inner.attr("id")), omemo2);
}

std::optional<std::string> groupchat_room_jid(const xmpp::Element& message) {
  if (xmpp::message_type(message) != xmpp::MessageType::Groupchat) return std::nullopt;
  auto from = msg_parse::from_jid(message);
  if (!from) return std::nullopt;
  std::string room = from->to_bare().str();
  if (room.empty()) return std::nullopt;
  return room;
}

std::optional<std::string> effective_room_jid_for_message(const xmpp::Element& message) {
  for (const auto& child : message.children()) {
    auto carbon = carbons::Carbon::parse(child);
    if (!carbon) continue;
    // A forwarded message that is not a groupchat one does not end the search; the next child is
    // tried.
    if (auto room = groupchat_room_jid(carbon->forwarded.message)) return room;
  }
  return groupchat_room_jid(message);
}

}  // namespace tessarin_proto::engine::inbound::message
