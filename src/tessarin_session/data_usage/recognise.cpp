/*
 * Answers yes-or-no questions about an XMPP element tree by running a small predicate over it. The
 * namespace, attribute and parser tests each wrap their condition in a lambda and share one
 * recursive search, which stops at the first hit. The search for a nested message uses the same
 * walk but hands back the element found. Nothing is copied or stored, so a returned pointer refers
 * into the caller's tree and is valid only as long as that tree is.
 */
#include "tessarin_session/data_usage/recognise.hpp"

#include <algorithm>

#include "xmpp/roster.hpp"
#include "xmpp/xep/0045_multi_user_chat.hpp"
#include "xmpp/xep/0084_user_avatar.hpp"
#include "xmpp/xep/0085_chat_state_notifications.hpp"
#include "xmpp/xep/0184_message_delivery_receipts.hpp"
#include "xmpp/xep/0199_ping.hpp"
#include "xmpp/xep/0308_last_message_correction.hpp"
#include "xmpp/xep/0313_message_archive_management.hpp"
#include "xmpp/xep/0384_omemo.hpp"
#include "xmpp/xep/0444_message_reactions.hpp"

namespace tessarin_session::data_usage {
namespace {

namespace xep = xmpp::xep;

// The first element of the tree, the root first and then depth first in document order, for
// which `test` holds; nullptr when there is none.
template <class Test>
const xmpp::Element* find_in_tree(const xmpp::Element& root, const Test& test) {
  // Testing the root before its children is what makes the result the first match in document
  // order. The recursion uses one stack frame per nesting level.
  if (test(root)) return &root;
  for (const xmpp::Element& child : root.children()) {
    if (const xmpp::Element* found = find_in_tree(child, test)) return found;
  }
  return nullptr;
}

template <class Test>
bool any_in_tree(const xmpp::Element& root, const Test& test) {
  return find_in_tree(root, test) != nullptr;
}

}  // namespace

// Some parsers offer a plain predicate, others build a value. For the latter a successful parse
// counts as recognition and the value is thrown away, so an element with the right name that its
// parser rejects is not recognised.
bool is_recognised(Recognised type, const xmpp::Element& element) {
  switch (type) {
    case Recognised::ArchiveQuery:
      return xep::mam::is_query(element);
    case Recognised::ArchivePageEnd:
      return xep::mam::is_fin(element);
    case Recognised::RosterQuery:
      return xmpp::roster::Roster::parse(element).has_value();
    case Recognised::Ping:
      return xep::ping::is_ping_payload(element);
    case Recognised::LegacyDeviceList:
      return xep::omemo::is_legacy_device_list(element);
    case Recognised::LegacyBundle:
      return xep::omemo::is_legacy_bundle(element);
    case Recognised::LegacyEncrypted:
      return xep::omemo::is_legacy_encrypted(element);
    case Recognised::AvatarData:
      return xep::avatar::parse_data(element).has_value();
    case Recognised::AvatarMetadata:
      return xep::avatar::Metadata::parse(element).has_value();
    case Recognised::Reactions:
      return xep::reactions::Reactions::parse(element).has_value();
    case Recognised::Correction:
      return xep::correction::is_replace(element);
    case Recognised::ReceiptRequest:
      return xep::receipts::is_request(element);
    case Recognised::Receipt:
      return xep::receipts::is_received(element);
    case Recognised::ChatState:
      return xep::chat_states::parse(element).has_value();
    case Recognised::GroupChatJoin:
      return xep::muc::is_join(element);
    case Recognised::GroupChatUser:
      return xep::muc::MucUser::parse(element).has_value();
  }
  // Every enumerator returns from its own case, so this is reached only by a value cast from
  // outside the enumeration.
  return false;
}

bool has_namespace(const xmpp::Element& element, std::string_view ns) {
  return any_in_tree(element, [ns](const xmpp::Element& e) { return e.ns() == ns; });
}

bool has_attr_containing(const xmpp::Element& element, std::string_view needle) {
  return any_in_tree(element, [needle](const xmpp::Element& e) {
    // An empty needle is found in any value, so it matches as soon as one element of the tree has
    // an attribute. A tree without attributes gives false.
    return std::ranges::any_of(e.attrs(), [needle](const xmpp::Attribute& attr) {
      return attr.value.find(needle) != std::string::npos;
    });
  });
}

bool parses_as(Recognised type, const xmpp::Element& element) {
  return any_in_tree(element, [type](const xmpp::Element& e) { return is_recognised(type, e); });
}

const xmpp::Element* forwarded_message_element(const xmpp::Element& element) {
  for (const xmpp::Element& child : element.children()) {
    // The search starts at each child instead of the element, so a message stanza is not returned
    // as its own forwarded message. For message > result > forwarded > message it gives the inner
    // one.
    const xmpp::Element* found =
        find_in_tree(child, [](const xmpp::Element& e) { return e.name() == "message"; });
    if (found) return found;
  }
  return nullptr;
}

}  // namespace tessarin_session::data_usage
