// Peers' device lists and bundles from their publish-subscribe services: the requests, the
// choice of the item in an answer, and the bundle reader. Only what sending needs is here.

#include <chrono>

#include "base/log.hpp"
#include "rt/time.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"

namespace tessarin_crypto::omemo::manager {

namespace {

constexpr std::string_view kPubsubNs = "http://jabber.org/protocol/pubsub";

std::string fetch_device_list_node(OmemoNamespace ns) {
  return ns == OmemoNamespace::Omemo2 ? std::string(xmpp::xep::omemo::kOmemo2DeviceListNode)
                                      : std::string(xmpp::xep::omemo::kLegacyDeviceListNode);
}

// The two namespaces lay bundles out differently. OMEMO 2 keeps the devices in one node and tells
// them apart by item id; legacy has a node per device. For device 42 that is item 42 of a node
// ending in :bundles, against item current of a node ending in .bundles:42.
std::string fetch_bundle_node(OmemoNamespace ns, std::uint32_t device) {
  if (ns == OmemoNamespace::Omemo2) return std::string(device::kOmemo2Ns) + ":bundles";
  return std::string(device::kLegacyNs) + ".bundles:" + std::to_string(device);
}

std::string fetch_bundle_item_id(OmemoNamespace ns, std::uint32_t device) {
  return ns == OmemoNamespace::Omemo2 ? std::to_string(device) : std::string("current");
}

// <pubsub><items node=.../></pubsub>, optionally naming one item or limiting to the latest.
xmpp::Element fetch_items_request(const std::string& node, std::optional<std::string> item,
                                  bool latest_only) {
  xmpp::Element items("items", std::string(kPubsubNs));
  items.set_attr("node", node);
  if (latest_only) items.set_attr("max_items", "1");
  if (item) items.append(xmpp::Element("item", std::string(kPubsubNs)).set_attr("id", *item));
  xmpp::Element pubsub("pubsub", std::string(kPubsubNs));
  pubsub.append(std::move(items));
  return pubsub;
}

// The payload points into the answer it was read from, so entries are valid only while that
// element lives and is not changed.
struct FetchedItem {
  std::optional<std::string> id;
  const xmpp::Element* payload = nullptr;  // the item's first child element, if any
};

// The items of an items answer, in order; none when it has no "items" child.
std::optional<std::vector<FetchedItem>> fetch_answer_items(const xmpp::Element& response) {
  // A missing items child and an empty one are kept apart: the first gives no value, the second an
  // empty vector, which fetch_device_list takes as a published empty list.
  const xmpp::Element* items = response.children_named("items").first();
  if (items == nullptr) return std::nullopt;
  std::vector<FetchedItem> out;
  for (const auto& item : items->children_named("item")) {
    FetchedItem entry;
    if (auto id = item.attr("id")) entry.id = std::string(*id);
    entry.payload = item.children().first();
    out.push_back(entry);
  }
  return out;
}

// The item with the preferred id, else the first with a payload.
std::optional<FetchedItem> fetch_preferred_item(const std::vector<FetchedItem>& items,
                                                std::string_view preferred) {
  const FetchedItem* first = nullptr;
  for (const auto& item : items) {
    // Items without a payload are passed over even when their id matches, so a returned item's
    // payload can be dereferenced without a check.
    if (item.payload == nullptr) continue;
    if (item.id == std::optional<std::string>(preferred)) return item;
    if (first == nullptr) first = &item;
  }
  if (first == nullptr) return std::nullopt;
  return *first;
}

// The item with the wanted id, else the only payload-carrying item when it has no id.
const xmpp::Element* fetch_item_by_id(const std::vector<FetchedItem>& items,
                                      std::string_view wanted) {
  // Stricter than fetch_preferred_item. With 42 wanted, a lone payload without an id is accepted,
  // a lone payload with id 7 is refused because it names something else, and two payloads without
  // an id are refused as ambiguous.
  const FetchedItem* only = nullptr;
  std::size_t with_payload = 0;
  for (const auto& item : items) {
    if (item.payload == nullptr) continue;
    if (item.id == std::optional<std::string>(wanted)) return item.payload;
    ++with_payload;
    only = &item;
  }
  if (with_payload == 1 && !only->id) return only->payload;
  return nullptr;
}

// Text for error messages: an item without an id still shows up under a placeholder, and an empty
// list gives [].
std::string fetch_item_ids(const std::vector<FetchedItem>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ", ";
    out += "\"" + item.id.value_or("<none>") + "\"";
  }
  return out + "]";
}

// A key from the first child of that local name: missing, unusable (empty or no base64), or
// the bytes.
base::Result<Bytes> bundle_key_child(const xmpp::Element& bundle, std::string_view name) {
  const xmpp::Element* child = bundle.children_named(name).first();
  if (child == nullptr) return base::fail("missing <" + std::string(name) + ">");
  auto bytes = protocol::decode_base64_text(child->text());
  if (!bytes || bytes->empty()) {
    return base::fail("<" + std::string(name) + "> is empty or not valid base64");
  }
  return std::move(*bytes);
}

// Falls back to a plain id attribute only when the named one is absent; a named one that does not
// parse is not replaced.
std::optional<std::uint32_t> bundle_id_attr(const xmpp::Element& element, std::string_view name) {
  auto value = element.attr(name);
  if (!value) value = element.attr("id");
  if (!value) return std::nullopt;
  return protocol::parse_device_number(*value);
}

// Identity key, signed prekey and its signature are required, and the first one missing or
// unusable ends the read with an error. The prekeys list may be absent or empty.
base::Result<OmemoBundle> read_bundle(OmemoNamespace ns, std::uint32_t device,
                                      const xmpp::Element& bundle) {
  const bool two = ns == OmemoNamespace::Omemo2;
  const std::string_view spk_name = two ? "spk" : "signedPreKeyPublic";
  OmemoBundle out;
  out.device_id = device;
  auto identity = bundle_key_child(bundle, two ? "ik" : "identityKey");
  if (!identity) return std::move(identity.error());
  out.identity_key = std::move(*identity);
  auto spk = bundle_key_child(bundle, spk_name);
  if (!spk) return std::move(spk.error());
  out.signed_prekey_public = std::move(*spk);
  // Dereferencing the first child is sound since bundle_key_child has just found it under the same
  // name. An absent or unparsable id becomes 0 rather than an error.
  out.signed_prekey_id =
      bundle_id_attr(*bundle.children_named(spk_name).first(), two ? "id" : "signedPreKeyId")
          .value_or(0);
  auto signature = bundle_key_child(bundle, two ? "spks" : "signedPreKeySignature");
  if (!signature) return std::move(signature.error());
  out.signed_prekey_signature = std::move(*signature);
  if (const xmpp::Element* prekeys = bundle.children_named("prekeys").first()) {
    for (const auto& prekey : prekeys->children_named(two ? "pk" : "preKeyPublic")) {
      auto id = bundle_id_attr(prekey, two ? "id" : "preKeyId");
      auto key = protocol::decode_base64_text(prekey.text());
      // A bad prekey costs only itself: out of three with one lacking an id, the other two are
      // kept.
      if (!id || !key || key->empty()) continue;
      out.prekeys.emplace_back(*id, std::move(*key));
    }
  }
  return out;
}

}  // namespace

// The answer decides between three outcomes: a list of the expected name and namespace is stored
// and returned, an items element without items clears the stored list, and anything else is an
// error that leaves the stored list as it was.
rt::Task<base::Result<std::vector<std::uint32_t>>> OmemoManager::fetch_device_list(
    std::string contact, OmemoNamespace ns) {
  xmpp::Element request = fetch_items_request(fetch_device_list_node(ns), std::nullopt, false);
  std::optional<std::string> target = contact;
  auto answer = co_await transport_->iq(std::move(target), std::move(request), IqKind::Get);
  if (!answer) co_return std::move(answer.error());
  if (!*answer) {
    co_return base::fail("OMEMO device-list response for " + contact +
                         " carried no pubsub payload");
  }
  const auto items = fetch_answer_items(**answer);
  const auto chosen = items ? fetch_preferred_item(*items, "current") : std::nullopt;
  const bool two = ns == OmemoNamespace::Omemo2;
  const std::string_view list_name = two ? "devices" : "list";
  const SignalStore store = this->store(ns);
  // An element of another name or namespace does not count as a list. It then falls through to the
  // error at the end, because items is not empty in that case.
  if (chosen && chosen->payload->is(list_name, device::namespace_uri(ns))) {
    auto entries = device::parse_device_list_entries(*chosen->payload, two);
    std::vector<std::uint32_t> ids;
    // The ids are copied out first, because the entries are moved into the store call.
    for (const auto& entry : entries) ids.push_back(entry.id);
    // The store keeps the list for later sends; the answer stands whether or not it could.
    auto stored = co_await store.replace_device_list_with_labels(contact, std::move(entries));
    (void)stored;
    co_return ids;
  }
  if (items && items->empty()) {
    std::vector<std::uint32_t> none;
    auto stored = co_await store.replace_device_list(contact, std::move(none));
    (void)stored;
    co_return std::vector<std::uint32_t>{};
  }
  co_return base::fail("OMEMO device-list response for " + contact + " contained no usable list");
}

rt::Task<base::Result<std::vector<std::uint32_t>>> OmemoManager::load_device_list(
    std::string contact, OmemoNamespace ns) {
  auto fetch = fetch_device_list(contact, ns);
  // A missing outer value means the limit ran out; otherwise the fetch's own result, list or
  // error, is passed on.
  auto bounded = co_await rt::timeout(std::move(fetch), std::chrono::seconds(20));
  if (!bounded) co_return base::fail("OMEMO device-list fetch timed out for " + contact);
  co_return std::move(*bounded);
}

rt::Task<base::Result<OmemoBundle>> OmemoManager::fetch_bundle(std::string contact,
                                                               std::uint32_t device,
                                                               OmemoNamespace ns) {
  // Also set for legacy, where it is not part of the request but appears in the error texts.
  const std::string item_id = fetch_bundle_item_id(ns, device);
  const bool two = ns == OmemoNamespace::Omemo2;
  xmpp::Element request =
      two ? fetch_items_request(fetch_bundle_node(ns, device), item_id, false)
          : fetch_items_request(fetch_bundle_node(ns, device), std::nullopt, true);
  std::optional<std::string> target = contact;
  auto answer = co_await transport_->iq(std::move(target), std::move(request), IqKind::Get);
  if (!answer) co_return std::move(answer.error());
  const std::string who = contact + "/" + std::to_string(device);
  if (!*answer) co_return base::fail("no bundle published for " + who);
  const xmpp::Element& response = **answer;
  // The entries point into the answer, which stays in this frame until the end. No items child
  // counts as no items here, so it ends in the no-payload error below.
  const auto items = fetch_answer_items(response).value_or(std::vector<FetchedItem>{});
  const xmpp::Element* payload = nullptr;
  if (two) {
    // The shared OMEMO 2 node can hold other devices' bundles, so the item must match the device.
    // A legacy node belongs to one device, so the first payload in it will do when none is called
    // current.
    payload = fetch_item_by_id(items, item_id);
  } else if (auto chosen = fetch_preferred_item(items, "current")) {
    payload = chosen->payload;
  }
  const std::string_view uri = device::namespace_uri(ns);
  if (payload == nullptr) {
    base::log::debug(kManagerLogTarget, "OMEMO {} bundle response for {} has no usable payload: {}",
                     uri, who, response.to_string());
    // A missing payload and a malformed bundle both start from unusable_bundle_error and only add
    // context, so callers get the same kind of error with a different text.
    co_return unusable_bundle_error(contact, device)
        .context("bundle response has no usable payload for " + who +
                 "; preferred_item=" + item_id + " response_items=" + fetch_item_ids(items));
  }
  auto bundle = read_bundle(ns, device, *payload);
  if (!bundle) {
    base::log::debug(kManagerLogTarget, "OMEMO {} malformed bundle response for {}: {}", uri, who,
                     response.to_string());
    co_return unusable_bundle_error(contact, device)
        .context("malformed bundle for " + who + ": " + bundle.error().message() +
                 "; namespace=" + std::string(uri) + " preferred_item=" + item_id);
  }
  co_return std::move(*bundle);
}

}  // namespace tessarin_crypto::omemo::manager
