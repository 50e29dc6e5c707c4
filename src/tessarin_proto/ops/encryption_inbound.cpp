/*
 * Recognises incoming stanzas with an OMEMO payload, takes the real message out of a carbon or
 * mention forward, and hands decrypted results to the event bus. The recognising functions only
 * read the stanza, while unwrap_carbon consumes it, so whatever a caller needs from the wrapper
 * must be read first. No state is kept between calls: stanza, database pool and bus all come from
 * the caller. Of the two publishing functions only the marker one uses the database, and it
 * publishes after the write succeeded.
 */
#include "tessarin_proto/ops/encryption_inbound.hpp"

#include <utility>

#include "base/log.hpp"
#include "tessarin_crypto/omemo/device.hpp"
#include "tessarin_data/db/message_read_marker.hpp"
#include "tessarin_proto/engine/inbound/message_carbon.hpp"
#include "tessarin_proto/engine/origin.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/msg_parse.hpp"
#include "tessarin_proto/ops/encryption.hpp"
#include "xmpp/xep/0280_message_carbons.hpp"

namespace tessarin_proto::ops::encryption {

namespace {

namespace device = tessarin_crypto::omemo::device;
namespace carbons = xmpp::xep::carbons;

bool has_omemo_encrypted_child(const xmpp::Element& e) {
  return e.has_child("encrypted", device::kLegacyNs) || e.has_child("encrypted", device::kOmemo2Ns);
}

// Matches by name alone, without a namespace. The result points into `e`, so it must not outlive
// that element; null when no child matches.
const xmpp::Element* first_child_named(const xmpp::Element& e, std::string_view name) {
  for (const auto& child : e.children_named(name)) return &child;
  return nullptr;
}

// A child that does not parse as a carbon is skipped, so a malformed wrapper gives the same result
// as no carbon.
std::optional<carbons::Carbon> first_carbon(const xmpp::Element& message) {
  for (const auto& child : message.children()) {
    if (auto carbon = carbons::Carbon::parse(child)) return std::move(*carbon);
  }
  return std::nullopt;
}

void append_wrapper_delay(xmpp::Element& message,
                          const std::optional<xmpp::xep::delay::Delay>& delay) {
  if (!delay) return;
  if (auto element = delay->to_element()) message.append(std::move(*element));
}

}  // namespace

// Later siblings are not tried: when the first forwarded message is plain, an encrypted second one
// does not count.
bool forwarded_inner_has_encrypted(const xmpp::Element& wrapper) {
  const xmpp::Element* forwarded = first_child_named(wrapper, "forwarded");
  if (!forwarded) return false;
  const xmpp::Element* inner = first_child_named(*forwarded, "message");
  return inner && has_omemo_encrypted_child(*inner);
}

bool message_has_encrypted(const xmpp::Element& message) {
  if (has_omemo_encrypted_child(message)) return true;
  for (const auto& child : message.children()) {
    const bool wrapper = child.is("received", carbons::kNs) || child.is("sent", carbons::kNs) ||
                         child.is("mentions", "urn:xmpp:mmn:0");
    if (wrapper && forwarded_inner_has_encrypted(child)) return true;
  }
  return false;
}

// With a wrapper id of "w9" around a forwarded id of "a1" a carbon gives "a1"; if the forwarded
// message has no id the result is empty, not "w9". A mention forward is not looked into, so its
// wrapper's own id is returned.
std::string cleartext_origin_id(const xmpp::Element& message) {
  if (auto carbon = first_carbon(message)) {
    return std::string(carbon->forwarded.message.attr("id").value_or(""));
  }
  return std::string(message.attr("id").value_or(""));
}

bool is_undecryptable_control_stanza(const xmpp::Element& message) {
  const auto id = message.attr("id");
  // An id such as " \t" has no character outside the set, so the search gives npos and it counts
  // as missing.
  if (!id || id->find_first_not_of(" \t\r\n") == std::string_view::npos) return true;
  return message.has_child("no-store", "urn:xmpp:hints");
}

UnwrappedMessage unwrap_carbon(xmpp::Element message, std::string_view own_bare_jid) {
  // The sender check comes before any unwrapping. After a refusal the carbon branch is skipped,
  // but the mention forward is still tried, and otherwise the wrapper itself is returned as
  // Direct.
  if (auto origin = engine::origin::validate_carbon_sender(message, own_bare_jid); !origin) {
    base::log::warn(engine::inbound::message::kCarbonsLogTarget, "not unwrapping carbon: {}",
                    origin.error().to_string());
  } else if (auto carbon = first_carbon(message)) {
    // Only the message member is moved out; the delay and direction read below are separate
    // members and stay valid.
    xmpp::Element inner = std::move(carbon->forwarded.message);
    append_wrapper_delay(inner, carbon->forwarded.delay);
    return {std::move(inner), carbon->direction == carbons::Direction::Sent
                                  ? UnwrapKind::SentCarbon
                                  : UnwrapKind::ReceivedCarbon};
  }
  if (auto forward = msg_parse::unwrap_mention_forward(message)) {
    xmpp::Element inner = std::move(forward->message);
    // A delay already inside the forwarded message is kept as the only one.
    if (!inner.has_child("delay", "urn:xmpp:delay")) append_wrapper_delay(inner, forward->delay);
    return {std::move(inner), UnwrapKind::MentionForward};
  }
  return {std::move(message), UnwrapKind::Direct};
}

rt::Task<void> apply_marker_and_publish(tessarin_data::db::Pool pool,
                                        tessarin_data::db::inbound_effects::ReadMarker marker,
                                        std::string account, rt::Addr<events::EventBus> events) {
  // Copied because the marker's text is not owned by it, and the log line after the await still
  // needs the chat.
  const std::string chat(marker.chat_id);
  const auto receipt = marker.receipt;
  auto applying =
      tessarin_data::db::inbound_effects::apply_read_marker(std::move(pool), account, marker);
  auto raised = co_await std::move(applying);
  // A failed write ends here, so no receipt is announced that the database did not take.
  if (!raised) {
    base::log::warn(kLogTarget, "OMEMO marker apply failed chat={}: {}", chat,
                    raised.error().to_string());
    co_return;
  }
  events::publish_receipts(events, std::move(*raised), receipt);
}

void publish_stored_message(const rt::Addr<events::EventBus>& events,
                            tessarin_core::models::XmppMessage message, bool as_notification) {
  if (as_notification) {
    events.do_send(events::PublishEvent::from(events::NotificationMessage{std::move(message)}));
  } else {
    events.do_send(events::PublishEvent::from(events::MessageReceived{std::move(message)}));
  }
}

}  // namespace tessarin_proto::ops::encryption
