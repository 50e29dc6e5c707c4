// A device's published bundle from its owner's publish-subscribe service. The errors that mean
// the device has no usable bundle carry UnusableBundle below the context that says why.

#include "base/log.hpp"
#include "tessarin_crypto/omemo/manager.hpp"

namespace tessarin_crypto::omemo::manager {

// Asks the contact's publish-subscribe service for one device's bundle and parses the answer. The
// two versions differ in how they ask and how they choose the item, then share the parsing. A
// failed request is passed on as it came and an empty answer gets a plain error; an answer without
// usable payload or with a malformed bundle carries the UnusableBundle marker, so callers can tell
// a bad bundle from a failed request.
rt::Task<base::Result<OmemoBundle>> OmemoManager::fetch_bundle(std::string contact,
                                                               std::uint32_t device,
                                                               OmemoNamespace ns) {
  const std::string node = device::bundle_node(ns, device);
  const std::string item_id = item_id_for_bundle(ns, device);
  const bool two = ns == OmemoNamespace::Omemo2;
  xmpp::Element request = two ? wrap_item(node, item_id) : wrap_latest_item(node);
  std::optional<std::string> target = contact;
  auto asking = transport_->iq(std::move(target), std::move(request), IqKind::Get);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::move(answer.error());
  const std::string who = contact + "/" + std::to_string(device);
  if (!*answer) co_return base::fail("no bundle published for " + who);
  const xmpp::Element& response = **answer;
  std::optional<xmpp::Element> payload;
  // OMEMO 2 looks the item up by the device's id. Legacy prefers the item "current" and falls back
  // to another one with a payload, since its request names no item.
  if (two) {
    payload = item_payload_by_id(response, item_id);
  } else if (auto chosen = preferred_item_payload(response, "current")) {
    payload = std::move(chosen->second);
  }
  const std::string_view uri = device::namespace_uri(ns);
  if (!payload) {
    base::log::debug(kManagerLogTarget, "OMEMO {} bundle response for {} has no usable payload: {}",
                     uri, who, response.to_string());
    // The ids found go into the error so that a bundle published under another id can be
    // recognised, for example preferred_item=31 with response_items=["other"].
    const auto ids = pubsub_item_ids(response);
    co_return unusable_bundle_error(contact, device)
        .context("bundle response has no usable payload for " + who +
                 "; preferred_item=" + item_id + " response_items=" + debug_list(ids));
  }
  auto bundle = device::parse_bundle(ns, device, *payload);
  if (!bundle) {
    base::log::debug(kManagerLogTarget, "OMEMO {} malformed bundle response for {}: {}", uri, who,
                     response.to_string());
    // The context goes on top of the marker error, so the readable text comes first and a search
    // for the marker still finds it.
    co_return unusable_bundle_error(contact, device)
        .context("malformed bundle for " + who + ": " + bundle.error().to_string() +
                 "; namespace=" + std::string(uri) + " preferred_item=" + item_id);
  }
  co_return std::move(*bundle);
}

}  // namespace tessarin_crypto::omemo::manager
