/*
 * Turns device lists and key bundles into XML elements, and reads bundle elements back, for the
 * legacy version and for OMEMO 2. bundle_names chooses the names of a version, and build_bundle
 * and parse_bundle both go through it, so what one writes the other can read. Reading relies on
 * bundle_child_key and bundle_child_id, which turn a bad child into an error or an absent id.
 * Apart from these, two functions compose publish-subscribe node names and keep_sce_content_child
 * filters decrypted content. Nothing here keeps state between calls.
 */
#include "tessarin_crypto/omemo/device.hpp"

#include <array>

#include "tessarin_crypto/omemo/protocol.hpp"

namespace tessarin_crypto::omemo::device {

namespace {

// The bundle vocabulary of one version.
struct BundleNames {
  std::string_view signed_prekey;
  std::string_view signed_prekey_id;
  std::string_view signature;
  std::string_view identity_key;
  std::string_view prekey;
  std::string_view prekey_id;
};

constexpr BundleNames bundle_names(OmemoNamespace ns) {
  // The values fill BundleNames in field order; as all the fields are string views, a swapped pair
  // would still compile. OMEMO 2 uses "id" for both kinds of prekey, which works because the
  // attribute sits on different elements.
  if (ns == OmemoNamespace::Omemo2) return {"spk", "id", "spks", "ik", "pk", "id"};
  return {"signedPreKeyPublic", "signedPreKeyId", "signedPreKeySignature",
          "identityKey",        "preKeyPublic",   "preKeyId"};
}

xmpp::Element bundle_key_element(std::string_view name, std::string_view ns,
                                 std::span<const std::uint8_t> key) {
  xmpp::Element element{std::string(name), std::string(ns)};
  element.append_text(protocol::encode_base64(key));
  return element;
}

// The id from the version's attribute, else from "id".
std::optional<std::uint32_t> bundle_child_id(const xmpp::Element& child, std::string_view name) {
  // The fallback applies only when the attribute is absent: a preKeyId that is present but
  // unreadable gives none, even beside a good id. A legacy preKeyPublic with only id='8' reads as
  // 8.
  auto value = child.attr(name);
  if (!value) value = child.attr("id");
  if (!value) return std::nullopt;
  return protocol::parse_device_number(*value);
}

// The key of the first child of that name: missing, unusable, or the bytes.
std::expected<std::vector<std::uint8_t>, BundleParseError> bundle_child_key(
    const xmpp::Element& bundle, std::string_view name) {
  // Later children of the same name are not tried, so an empty ik followed by a good one is still
  // Invalid.
  const xmpp::Element* child = bundle.children_named(name).first();
  if (child == nullptr) {
    return std::unexpected(BundleParseError{BundleParseError::Kind::Missing, std::string(name)});
  }
  auto bytes = protocol::decode_base64_text(child->text());
  // Text that decodes to zero bytes is refused as well, so a caller never gets an empty key from
  // here.
  if (!bytes || bytes->empty()) {
    return std::unexpected(BundleParseError{BundleParseError::Kind::Invalid, std::string(name)});
  }
  return std::move(*bytes);
}

}  // namespace

std::string device_list_node(OmemoNamespace ns) {
  return ns == OmemoNamespace::Omemo2 ? std::string(xmpp::xep::omemo::kOmemo2DeviceListNode)
                                      : std::string(xmpp::xep::omemo::kLegacyDeviceListNode);
}

std::string bundle_node(OmemoNamespace ns, std::uint32_t device) {
  if (ns == OmemoNamespace::Omemo2) return std::string(kOmemo2Ns) + ":bundles";
  return std::string(kLegacyNs) + ".bundles:" + std::to_string(device);
}

xmpp::Element build_device_list_entries(OmemoNamespace ns,
                                        const std::vector<OmemoDeviceEntry>& entries) {
  const bool two = ns == OmemoNamespace::Omemo2;
  const std::string uri(namespace_uri(ns));
  xmpp::Element list(two ? "devices" : "list", uri);
  for (const auto& entry : entries) {
    xmpp::Element device("device", uri);
    device.set_attr("id", std::to_string(entry.id));
    // Presence decides, not content: an entry whose label is an empty string is written with an
    // empty label attribute.
    if (two && entry.label) device.set_attr("label", *entry.label);
    if (two && entry.label_signature) device.set_attr("labelsig", *entry.label_signature);
    list.append(std::move(device));
  }
  return list;
}

std::string BundleParseError::to_string() const {
  if (kind == Kind::Missing) return "missing <" + child + ">";
  return "<" + child + "> is empty or not valid base64";
}

xmpp::Element build_bundle(OmemoNamespace ns, const OmemoBundle& bundle) {
  const BundleNames names = bundle_names(ns);
  const std::string_view uri = namespace_uri(ns);
  xmpp::Element root("bundle", std::string(uri));
  root.append(
      bundle_key_element(names.signed_prekey, uri, bundle.signed_prekey_public)
          .set_attr(std::string(names.signed_prekey_id), std::to_string(bundle.signed_prekey_id)));
  root.append(bundle_key_element(names.signature, uri, bundle.signed_prekey_signature));
  root.append(bundle_key_element(names.identity_key, uri, bundle.identity_key));
  xmpp::Element prekeys("prekeys", std::string(uri));
  // The elements follow the order of the vector; nothing is sorted and repeated ids are not
  // merged.
  for (const auto& [id, key] : bundle.prekeys) {
    prekeys.append(bundle_key_element(names.prekey, uri, key)
                       .set_attr(std::string(names.prekey_id), std::to_string(id)));
  }
  root.append(std::move(prekeys));
  return root;
}

std::expected<OmemoBundle, BundleParseError> parse_bundle(OmemoNamespace ns, std::uint32_t device,
                                                          const xmpp::Element& bundle) {
  const BundleNames names = bundle_names(ns);
  OmemoBundle out;
  // build_bundle does not write the device id into the element, so it has to come from the caller.
  out.device_id = device;
  auto identity = bundle_child_key(bundle, names.identity_key);
  if (!identity) return std::unexpected(std::move(identity.error()));
  out.identity_key = std::move(*identity);
  auto signed_prekey = bundle_child_key(bundle, names.signed_prekey);
  if (!signed_prekey) return std::unexpected(std::move(signed_prekey.error()));
  out.signed_prekey_public = std::move(*signed_prekey);
  // first() is not null here, since bundle_child_key has just found the same child. An absent or
  // unreadable id becomes 0 instead of an error, so 0 can also mean that no id was given.
  out.signed_prekey_id =
      bundle_child_id(*bundle.children_named(names.signed_prekey).first(), names.signed_prekey_id)
          .value_or(0);
  auto signature = bundle_child_key(bundle, names.signature);
  if (!signature) return std::unexpected(std::move(signature.error()));
  out.signed_prekey_signature = std::move(*signature);
  // A bundle without the container is accepted and leaves prekeys empty.
  if (const xmpp::Element* prekeys = bundle.children_named("prekeys").first()) {
    for (const auto& prekey : prekeys->children_named(names.prekey)) {
      auto id = bundle_child_id(prekey, names.prekey_id);
      auto key = protocol::decode_base64_text(prekey.text());
      // One bad prekey costs only itself: with ids 1 to 3 where the key of 2 is empty, 1 and 3
      // remain.
      if (!id || !key || key->empty()) continue;
      out.prekeys.emplace_back(*id, std::move(*key));
    }
  }
  return out;
}

bool keep_sce_content_child(const xmpp::Element& child) {
  // Both name and namespace must match, so a body element of another namespace is kept.
  if (child.name() == "body" && child.ns() == "jabber:client") return false;
  static constexpr std::array<std::string_view, 5> kDropped = {
      "urn:xmpp:hints", "urn:xmpp:sid:0", "urn:xmpp:eme:0", "http://jabber.org/protocol/address",
      "urn:xmpp:occupant-id:0"};
  for (auto ns : kDropped) {
    // The namespace alone decides here, whatever the element is called.
    if (child.ns() == ns) return false;
  }
  return true;
}

}  // namespace tessarin_crypto::omemo::device
