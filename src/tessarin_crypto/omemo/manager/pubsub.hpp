#pragma once

// The publish-subscribe forms every OMEMO publication and fetch goes through: the requests
// (publish with publish options, items requests), the readers that pick a payload out of an
// items answer, the markers of the two node errors that callers branch on, and the one mapping
// of an IQ error to them that the session's transport uses. Nothing here does input or output.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "tessarin_crypto/omemo/device.hpp"
#include "xmpp/element.hpp"

namespace xmpp {
struct StanzaError;
}

namespace tessarin_crypto::omemo::manager {

inline constexpr std::string_view kPubsubNs = "http://jabber.org/protocol/pubsub";
inline constexpr std::string_view kPubsubOwnerNs = "http://jabber.org/protocol/pubsub#owner";
inline constexpr std::string_view kPubsubErrorsNs = "http://jabber.org/protocol/pubsub#errors";

// The node (or the item) is not there: item-not-found.
struct AbsentNode {
  std::string to_string() const { return "pubsub node does not exist"; }
};
// The node exists with a configuration that the publish options do not match.
struct PreconditionNotMet {
  std::string to_string() const {
    return "pubsub node configuration does not meet the publish precondition";
  }
};

// Requests, each a <pubsub/> element to send as an IQ set (publish) or get (the others).
// The publish options ask for persistent, open items, and with `include_max_items` for as many
// items as the node may keep.
xmpp::Element wrap_publish(std::string_view node, std::optional<std::string> item_id,
                           xmpp::Element payload, bool include_max_items);
xmpp::Element wrap_items(std::string_view node);
xmpp::Element wrap_latest_item(std::string_view node);
xmpp::Element wrap_item(std::string_view node, std::string_view item_id);

// Readers of the <pubsub/> payload of an items result.
std::optional<xmpp::Element> first_item_payload(const xmpp::Element& response);
std::optional<xmpp::Element> item_payload_by_id(const xmpp::Element& response,
                                                std::string_view wanted);
std::optional<std::pair<std::optional<std::string>, xmpp::Element>> preferred_item_payload(
    const xmpp::Element& response, std::optional<std::string_view> preferred);
// The item ids in order, "<none>" for an item without one.
std::vector<std::string> pubsub_item_ids(const xmpp::Element& response);
// `ids` as a list of quoted texts: ["5", "<none>"].
std::string debug_list(std::span<const std::string> ids);
bool items_present_but_empty(const xmpp::Element& response);
// <devices/> of OMEMO 2 or <list/> of the legacy version, name and namespace both.
bool is_device_list_payload(device::OmemoNamespace ns, const xmpp::Element& element);
// The device id in decimal (OMEMO 2) or "current" (legacy).
std::string item_id_for_bundle(device::OmemoNamespace ns, std::uint32_t device);

// Whether the error carries the marker.
bool is_absent_node(const base::Error& error);
bool is_precondition_not_met(const base::Error& error);
// <precondition-not-met xmlns="http://jabber.org/protocol/pubsub#errors"/>.
bool is_pubsub_precondition(const xmpp::Element* condition);
// The transport's `error` for an IQ answered with `stanza_error`: item-not-found gets the
// AbsentNode marker, a precondition-not-met condition the PreconditionNotMet marker, each also
// as the outermost context; other conditions pass unchanged.
base::Error omemo_iq_error(base::Error error, const xmpp::StanzaError& stanza_error);

// 1 to 2147483647 and not yet listed.
bool device_id_is_available(std::uint32_t candidate, std::span<const std::uint32_t> taken);
// The element's XML as UTF-8 bytes.
std::vector<std::uint8_t> element_to_bytes(const xmpp::Element& element);

}  // namespace tessarin_crypto::omemo::manager
