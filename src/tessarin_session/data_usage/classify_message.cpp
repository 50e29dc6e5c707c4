// The classification of messages: archived messages and carbons are unwrapped first, then the
// payloads decide the operation.

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "tessarin_session/data_usage/classify.hpp"
#include "tessarin_session/data_usage/recognise.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0045_multi_user_chat.hpp"
#include "xmpp/xep/0066_out_of_band_data.hpp"
#include "xmpp/xep/0171_language_translation.hpp"
#include "xmpp/xep/0280_message_carbons.hpp"
#include "xmpp/xep/0297_stanza_forwarding.hpp"
#include "xmpp/xep/0313_message_archive_management.hpp"
#include "xmpp/xep/0333_chat_markers.hpp"
#include "xmpp/xep/0384_omemo.hpp"
#include "xmpp/xep/0424_message_retraction.hpp"
#include "xmpp/xep/0447_stateless_file_sharing.hpp"
#include "xmpp/xep/0490_message_displayed_synchronization.hpp"

namespace tessarin_session::data_usage::detail {
namespace {

namespace xep = xmpp::xep;
using xmpp::Element;

// Both namespaces are compared whole by carries_file, and one found anywhere inside a payload is
// enough.
constexpr std::string_view kSfsEncryptionNs = "urn:xmpp:sfs:encryption:0";
constexpr std::string_view kFileMetadataNs = "urn:xmpp:file:metadata:0";

// Archived messages take their operation from archived_operation; Live and Carbon share
// live_words.
enum class Source : std::uint8_t { Live, Archived, Carbon };

// The message's payloads: its children other than body, subject and thread.
std::vector<const Element*> payloads_of(const Element& message) {
  // The pointers refer to the message's own children, so the list is usable only while that
  // element stays alive and unchanged.
  std::vector<const Element*> payloads;
  for (const Element& child : message.children()) {
    // The namespace has to match too: a child named body in another namespace stays in the list as
    // a payload.
    const bool core =
        child.ns() == message.ns() &&
        (child.name() == "body" || child.name() == "subject" || child.name() == "thread");
    if (!core) payloads.push_back(&child);
  }
  return payloads;
}

template <class Test>
bool any_payload(const std::vector<const Element*>& payloads, const Test& test) {
  // An empty list gives false, so a message holding nothing but a body matches no row and falls
  // through to the defaults.
  return std::ranges::any_of(payloads, [&](const Element* payload) { return test(*payload); });
}

// The element as a message stanza, read as a forwarded message is: one that only inherited
// the forwarding namespace is put in jabber:client.
std::optional<Element> as_message(const Element* element) {
  // Null means that the search for a forwarded message found none.
  if (!element) return std::nullopt;
  // A forwarded message without its own xmlns inherits urn:xmpp:forward:0 and would not count as a
  // stanza unless rewritten. One that declares urn:example is still refused below.
  Element copy =
      element->ns() == xmpp::ns::kClient ? *element : xep::forwarding::rewrite_ns(*element);
  if (xmpp::stanza_kind(copy) != xmpp::StanzaKind::Message) return std::nullopt;
  return copy;
}

struct Unwrapped {
  Source source = Source::Live;
  // The forwarded message to classify in place of the outer one, when there is one.
  std::optional<Element> inner;
};

// The strict parsers see every payload before the looser search starts, so a well-formed wrapper
// wins over a refused one that stands earlier in the message.
Unwrapped unwrap(const std::vector<const Element*>& payloads) {
  for (const Element* payload : payloads) {
    if (auto result = xep::mam::Result::parse(*payload)) {
      return {Source::Archived, std::move(result->forwarded.message)};
    }
    if (auto carbon = xep::carbons::Carbon::parse(*payload)) {
      return {Source::Carbon, std::move(carbon->forwarded.message)};
    }
  }
  // A wrapper its parser refused still marks the message; its message is classified when it
  // reads as one.
  for (const Element* payload : payloads) {
    Source source;
    // The whole payload is searched and the archive is asked first, so a payload containing both
    // namespaces counts as archived.
    if (has_namespace(*payload, xep::mam::kNs)) {
      source = Source::Archived;
    } else if (has_namespace(*payload, xep::carbons::kNs)) {
      source = Source::Carbon;
    } else {
      continue;
    }
    // The first marked payload ends the search even if no message can be read from it. A carbon's
    // sent element with nothing inside gives Carbon and an empty inner, and the outer message is
    // then classified as message_other.
    return {source, as_message(forwarded_message_element(*payload))};
  }
  return {};
}

bool carries_file(const Element& payload) {
  return has_namespace(payload, xep::sfs::kNs) || has_namespace(payload, kSfsEncryptionNs) ||
         has_namespace(payload, kFileMetadataNs) || has_namespace(payload, xep::oob::kNs);
}

// Any OMEMO 2 element counts, not just an encrypted one. A device list notification in that
// namespace is therefore filed under encrypted_messages, whose row stands above the device_lists
// rows.
bool carries_omemo2(const Element& payload) {
  return has_namespace(payload, xep::omemo::kOmemo2Ns);
}

// Turns a Recognised value into a plain function, the form that MessageRow::test stores.
template <Recognised Type>
bool carries(const Element& payload) {
  return parses_as(Type, payload);
}

struct MessageRow {
  bool (*test)(const Element& payload);
  std::string_view category;
  std::string_view operation;
};

// For live messages and carbons: the first row that holds for some payload decides; a message
// for which none holds is a text reply when it has a body.
constexpr std::array kMessageRows{
    MessageRow{carries_file, "media", "file_sharing_metadata"},
    MessageRow{carries<Recognised::AvatarData>, "media", "avatars"},
    MessageRow{carries<Recognised::AvatarMetadata>, "media", "avatars"},
    MessageRow{carries<Recognised::LegacyEncrypted>, "encryption", "encrypted_messages"},
    MessageRow{carries_omemo2, "encryption", "encrypted_messages"},
    MessageRow{carries<Recognised::LegacyDeviceList>, "encryption", "device_lists"},
    MessageRow{[](const Element& p) { return has_attr_containing(p, "devices"); }, "encryption",
               "device_lists"},
    MessageRow{carries<Recognised::LegacyBundle>, "encryption", "key_bundles"},
    MessageRow{[](const Element& p) { return has_attr_containing(p, "bundles"); }, "encryption",
               "key_bundles"},
    MessageRow{carries<Recognised::Reactions>, "messages", "reactions"},
    MessageRow{carries<Recognised::Correction>, "messages", "edits"},
    MessageRow{[](const Element& p) { return has_namespace(p, xep::retraction::kNs); }, "messages",
               "retractions"},
    MessageRow{carries<Recognised::ReceiptRequest>, "messages", "delivery_read_markers"},
    MessageRow{carries<Recognised::Receipt>, "messages", "delivery_read_markers"},
    MessageRow{[](const Element& p) {
                 return has_namespace(p, xep::chat_markers::kNs) || has_namespace(p, xep::mds::kNs);
               },
               "messages", "delivery_read_markers"},
    MessageRow{carries<Recognised::ChatState>, "messages", "typing_states"},
    // Only a muc#user payload itself, not one nested deeper.
    MessageRow{[](const Element& p) {
                 // is_recognised looks at this payload alone, whereas carries also finds a match
                 // deeper in the tree.
                 return is_recognised(Recognised::GroupChatUser, p) &&
                        p.has_child("invite", xep::muc::kUserNs);
               },
               "messages", "invitations"},
    MessageRow{[](const Element& p) { return has_namespace(p, xmpp::xep::langtrans::kNs); },
               "messages", "translated_messages"},
};

// Files are asked for first, so an archived message with both a file payload and an encrypted one
// is archived_media.
std::string_view archived_operation(const std::vector<const Element*>& payloads) {
  if (any_payload(payloads, carries_file)) return "archived_media";
  if (any_payload(payloads, carries_omemo2) ||
      any_payload(payloads, carries<Recognised::LegacyEncrypted>)) {
    return "archived_encrypted_messages";
  }
  return "archived_messages";
}

std::pair<std::string_view, std::string_view> live_words(
    const Element& message, const std::vector<const Element*>& payloads) {
  // Rows form the outer loop, so table order outweighs payload order: a chat state followed by a
  // receipt request still gives delivery_read_markers.
  for (const MessageRow& row : kMessageRows) {
    if (any_payload(payloads, row.test)) return {row.category, row.operation};
  }
  // payloads_of leaves the body out, so it has to be looked up on the message itself.
  if (message.has_child("body", message.ns())) return {"messages", "text_replies"};
  return {"messages", "message_other"};
}

}  // namespace

Classification classify_message(const Element& outer, std::string_view account) {
  const Unwrapped unwrapped = unwrap(payloads_of(outer));
  // The reference and the payload pointers below point into unwrapped or outer, so unwrapped must
  // live until the end. Only one layer is removed: the inner message is not passed to unwrap
  // again.
  const Element& message = unwrapped.inner ? *unwrapped.inner : outer;
  const std::vector<const Element*> payloads = payloads_of(message);

  // A private message through a room has type chat, and only its muc#user payload shows that the
  // peer is a room.
  const bool room = xmpp::message_type(message) == xmpp::MessageType::Groupchat ||
                    any_payload(payloads, carries<Recognised::GroupChatUser>);
  // The service flag is false, so a message from x.org is attributed to a contact although the
  // address has no "@".
  Peer peer = peer_of(message, account, room, false);
  if (unwrapped.source == Source::Archived) {
    return {"history", std::string(archived_operation(payloads)), std::move(peer)};
  }
  const auto [category, operation] = live_words(message, payloads);
  return {std::string(category), std::string(operation), std::move(peer)};
}

}  // namespace tessarin_session::data_usage::detail
