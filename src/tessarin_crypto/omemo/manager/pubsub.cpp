/*
 * Builds the publish-subscribe requests that OMEMO sends and reads the answers. The request
 * builders share one wrapper element. The readers all go through one parsing step, which tries a
 * strict reading first and falls back to a lenient one, then choose an item by position, by id or
 * by preference and return a copy of its payload. Errors from the server get typed markers, so
 * that callers can test for an absent node or a failed precondition without comparing text.
 */
#include "tessarin_crypto/omemo/manager/pubsub.hpp"

#include "xmpp/stanza.hpp"
#include "xmpp/xep/0004_data_forms.hpp"

namespace tessarin_crypto::omemo::manager {

namespace {

namespace forms = xmpp::xep::data_forms;

// The payload points into the parsed response and is not owned, so a view must not outlive the
// element it was read from. The readers below copy the payload before they return it.
struct PubsubItemView {
  std::optional<std::string> id;
  const xmpp::Element* payload = nullptr;  // the first child element, if any
};

struct PubsubItemsView {
  bool typed = false;  // read as an items result; else walked leniently
  std::vector<PubsubItemView> items;
};

PubsubItemView pubsub_item_view(const xmpp::Element& item) {
  PubsubItemView view;
  if (auto id = item.attr("id")) view.id = std::string(*id);
  view.payload = item.children().first();
  return view;
}

// The items of an items result: read strictly as <pubsub><items><item/>*</items></pubsub> of
// the publish-subscribe namespace; an answer that does not read so is walked leniently (any
// namespace, other children passed over). None without an "items" child.
std::optional<PubsubItemsView> pubsub_items_view(const xmpp::Element& response) {
  if (response.is("pubsub", kPubsubNs)) {
    const xmpp::Element* items = response.child("items", kPubsubNs);
    // A strict reading needs the node attribute and nothing but item children. An items element
    // without children passes, giving a typed view with an empty list.
    bool strict = items != nullptr && items->attr("node").has_value();
    if (strict) {
      for (const auto& child : items->children()) {
        if (!child.is("item", kPubsubNs)) strict = false;
      }
    }
    if (strict) {
      PubsubItemsView view{.typed = true, .items = {}};
      for (const auto& item : items->children()) view.items.push_back(pubsub_item_view(item));
      return view;
    }
  }
  // Reached for any answer that failed a strict test, even one whose outer element is not pubsub,
  // as long as it has an items child.
  const xmpp::Element* items = response.children_named("items").first();
  if (items == nullptr) return std::nullopt;
  PubsubItemsView view;
  for (const auto& item : items->children_named("item"))
    view.items.push_back(pubsub_item_view(item));
  return view;
}

xmpp::Element pubsub_items_request(std::string_view node) {
  xmpp::Element items("items", std::string(kPubsubNs));
  items.set_attr("node", std::string(node));
  return items;
}

xmpp::Element pubsub_wrapper(xmpp::Element child) {
  xmpp::Element pubsub("pubsub", std::string(kPubsubNs));
  pubsub.append(std::move(child));
  return pubsub;
}

}  // namespace

// Puts the item inside publish and adds publish-options beside it. The options ask for a node that
// keeps its items and is open to everyone, so contacts can fetch keys without a subscription. A
// server may refuse them with precondition-not-met when an existing node is configured
// differently.
xmpp::Element wrap_publish(std::string_view node, std::optional<std::string> item_id,
                           xmpp::Element payload, bool include_max_items) {
  xmpp::Element item("item", std::string(kPubsubNs));
  // Without an id the server chooses one, as publish-subscribe allows.
  if (item_id) item.set_attr("id", std::move(*item_id));
  item.append(std::move(payload));
  xmpp::Element publish("publish", std::string(kPubsubNs));
  publish.set_attr("node", std::string(node));
  publish.append(std::move(item));
  forms::DataForm options = forms::DataForm::with_form_type(
      forms::FormType::Submit, "http://jabber.org/protocol/pubsub#publish-options");
  auto add = [&](std::string var, std::string value) {
    forms::Field field;
    field.var = std::move(var);
    field.values.push_back(std::move(value));
    options.fields.push_back(std::move(field));
  };
  add("pubsub#persist_items", "true");
  add("pubsub#access_model", "open");
  // Needed where one node holds an item per device: with a low item limit, a new device's item
  // could push out another's.
  if (include_max_items) add("pubsub#max_items", "max");
  xmpp::Element pubsub = pubsub_wrapper(std::move(publish));
  pubsub.append(
      xmpp::Element("publish-options", std::string(kPubsubNs)).append(options.to_element()));
  return pubsub;
}

xmpp::Element wrap_items(std::string_view node) {
  return pubsub_wrapper(pubsub_items_request(node));
}

// A limit of 1 asks the server for the most recent item instead of the whole node.
xmpp::Element wrap_latest_item(std::string_view node) {
  return pubsub_wrapper(pubsub_items_request(node).set_attr("max_items", "1"));
}

xmpp::Element wrap_item(std::string_view node, std::string_view item_id) {
  xmpp::Element items = pubsub_items_request(node);
  items.append(xmpp::Element("item", std::string(kPubsubNs)).set_attr("id", std::string(item_id)));
  return pubsub_wrapper(std::move(items));
}

// In a strict answer, items without a payload are passed over until one has it. In a lenient
// answer, an empty first item ends the search.
std::optional<xmpp::Element> first_item_payload(const xmpp::Element& response) {
  auto view = pubsub_items_view(response);
  if (!view) return std::nullopt;
  for (const auto& item : view->items) {
    if (item.payload != nullptr) return *item.payload;
    // The lenient walk looks at the first item only.
    if (!view->typed) return std::nullopt;
  }
  return std::nullopt;
}

// An exact id match wins. Otherwise a payload is accepted only if it is the sole one and has no
// id, as from a server that leaves ids out. Wanting "5", a single item "7" gives nothing, and so
// do two items without ids.
std::optional<xmpp::Element> item_payload_by_id(const xmpp::Element& response,
                                                std::string_view wanted) {
  auto view = pubsub_items_view(response);
  if (!view) return std::nullopt;
  const PubsubItemView* only = nullptr;
  std::size_t with_payload = 0;
  for (const auto& item : view->items) {
    if (item.payload == nullptr) continue;
    if (item.id == std::optional<std::string>(wanted)) return *item.payload;
    ++with_payload;
    only = &item;
  }
  if (with_payload == 1 && !only->id) return *only->payload;
  return std::nullopt;
}

// Falls back to the first item with a payload when the preferred id is not found or none is given.
// With items "a" and "b", preferring "b" gives "b" and preferring "c" gives "a". The id is
// returned too, so the caller can see which one it got.
std::optional<std::pair<std::optional<std::string>, xmpp::Element>> preferred_item_payload(
    const xmpp::Element& response, std::optional<std::string_view> preferred) {
  auto view = pubsub_items_view(response);
  if (!view) return std::nullopt;
  const PubsubItemView* first = nullptr;
  for (const auto& item : view->items) {
    if (item.payload == nullptr) continue;
    if (preferred && item.id == std::optional<std::string>(*preferred)) {
      return std::pair(item.id, *item.payload);
    }
    if (first == nullptr) first = &item;
  }
  if (first == nullptr) return std::nullopt;
  return std::pair(first->id, *first->payload);
}

// An item without an id still gets an entry, so the length of the result equals the number of
// items.
std::vector<std::string> pubsub_item_ids(const xmpp::Element& response) {
  std::vector<std::string> ids;
  if (auto view = pubsub_items_view(response)) {
    for (const auto& item : view->items) ids.push_back(item.id.value_or("<none>"));
  }
  return ids;
}

// Formats ids for log lines, such as ["5", "7"], or [] when there are none. Quotes inside an id
// are not escaped.
std::string debug_list(std::span<const std::string> ids) {
  std::string out = "[";
  for (const auto& id : ids) {
    if (out.size() > 1) out += ", ";
    out += "\"" + id + "\"";
  }
  return out + "]";
}

// True only when an items element was found and holds no item. An answer without that element
// gives false, and so does an item that lacks a payload.
bool items_present_but_empty(const xmpp::Element& response) {
  auto view = pubsub_items_view(response);
  return view && view->items.empty();
}

bool is_device_list_payload(device::OmemoNamespace ns, const xmpp::Element& element) {
  return element.is(ns == device::OmemoNamespace::Omemo2 ? "devices" : "list",
                    device::namespace_uri(ns));
}

// The OMEMO 2 bundles of all devices share one node, so the device id has to tell the items apart.
// A legacy node serves one device, and the fixed name makes each publish replace the last.
std::string item_id_for_bundle(device::OmemoNamespace ns, std::uint32_t device) {
  return ns == device::OmemoNamespace::Omemo2 ? std::to_string(device) : std::string("current");
}

bool is_absent_node(const base::Error& error) {
  return error.has<AbsentNode>();
}

bool is_precondition_not_met(const base::Error& error) {
  return error.has<PreconditionNotMet>();
}

bool is_pubsub_precondition(const xmpp::Element* condition) {
  return condition != nullptr && condition->is("precondition-not-met", kPubsubErrorsNs);
}

// Adds the marker twice, as readable context and as a type that the two checks above can find.
// Item-not-found is a standard stanza condition, whereas the failed precondition arrives as the
// application-specific one. Other errors pass through unchanged.
base::Error omemo_iq_error(base::Error error, const xmpp::StanzaError& stanza_error) {
  if (stanza_error.condition == xmpp::StanzaErrorCondition::ItemNotFound) {
    const AbsentNode marker;
    return std::move(error.context(marker.to_string()).mark(marker));
  }
  if (is_pubsub_precondition(stanza_error.app_condition ? &*stanza_error.app_condition : nullptr)) {
    const PreconditionNotMet marker;
    return std::move(error.context(marker.to_string()).mark(marker));
  }
  return error;
}

// Accepts 1 to 2147483647, provided the id is not taken. Read as signed, 0 stays 0 and 2147483648
// becomes negative, so both are refused.
bool device_id_is_available(std::uint32_t candidate, std::span<const std::uint32_t> taken) {
  const auto as_signed = static_cast<std::int32_t>(candidate);
  if (as_signed < 1) return false;
  for (std::uint32_t id : taken) {
    if (id == candidate) return false;
  }
  return true;
}

std::vector<std::uint8_t> element_to_bytes(const xmpp::Element& element) {
  const std::string xml = element.to_string();
  return std::vector<std::uint8_t>(xml.begin(), xml.end());
}

}  // namespace tessarin_crypto::omemo::manager
