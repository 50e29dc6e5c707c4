#pragma once

// The stanzas that register an account for push notifications, and the one structured answer
// that comes back. Part of tessarin_proto::managed_client.
//
// On the account's own server push is switched on and off with XEP-0357, naming the push
// service and a node, optionally with a group-chat filter (tigase:push:filter:groupchat:0)
// that limits pushes for some rooms to mentions or to nothing. With the push service itself
// three ad-hoc commands (XEP-0050) of its own protocol validate a UnifiedPush registration
// with a challenge and fetch the service's VAPID public key (RFC 8292). The builders only
// build and parse; callers choose the ids and send the stanzas. Also the plain disco#info
// request (XEP-0030).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::managed_client {

// The push component every builder addresses: a domain-only JID, configured in the build.
inline constexpr std::string_view kPushServiceJid = "push.tessarin.im";

// The nodes of the push service's commands; each is also the FORM_TYPE of its form.
inline constexpr std::string_view kValidateNode = "urn:orvet:zeded:validate-unifiedpush:0";
inline constexpr std::string_view kChallengeNode =
    "urn:orvet:zeded:request-unifiedpush-challenge:0";
inline constexpr std::string_view kVapidKeyNode = "urn:orvet:zeded:vapid-public-key:0";

inline constexpr std::string_view kPushNs = "urn:xmpp:push:0";
inline constexpr std::string_view kGroupchatFilterNs = "tigase:push:filter:groupchat:0";

// One room of the group-chat filter.
struct GroupchatFilterRule {
  std::string room_jid;
  // The account's nick in the room.
  std::string nick;
  // No push for this room at all; otherwise push only when the account is mentioned.
  bool never = false;
};

// <iq type='set'> without `to`, enabling push for `node` at the push service, with the
// publish options naming the push module.
base::Result<xmpp::Element> build_enable_iq(std::string id, std::string_view node,
                                            std::string_view push_module);
// Appends the group-chat filter to an enable request; fails, leaving the IQ unchanged, when it
// is not of type set.
base::Result<void> append_groupchat_filter(xmpp::Element& iq,
                                           const std::vector<GroupchatFilterRule>& rules);
// <iq type='set'> without `to`, disabling `node`, or every node of the service when absent.
base::Result<xmpp::Element> build_disable_iq(std::string id, std::optional<std::string_view> node);

// The push service's commands: <iq type='set'> to the service, executing the command.
base::Result<xmpp::Element> build_push_validation_iq(std::string id, std::string_view challenge);
base::Result<xmpp::Element> build_push_challenge_request_iq(std::string id, std::string_view module,
                                                            std::string_view token);
base::Result<xmpp::Element> build_push_vapid_key_iq(std::string id);

// The VAPID public key of the key command's completed result, as received: base64url without
// padding of an uncompressed P-256 point.
base::Result<std::string> parse_push_vapid_key_result(const xmpp::Element& command);

// <iq type='get'> to `target` with an empty disco#info query; nothing when the target is not a
// valid JID.
std::optional<xmpp::Element> build_disco_request(std::string_view target, std::string id);

}  // namespace tessarin_proto::managed_client
