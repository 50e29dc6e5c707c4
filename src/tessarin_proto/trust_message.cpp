#include "tessarin_proto/trust_message.hpp"

#include <map>
#include <utility>

#include "base/base64.hpp"

namespace tessarin_proto::trust_message {

namespace {

namespace device = tessarin_crypto::omemo::device;
namespace store = tessarin_crypto::omemo::store;

bool only_xml_space(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

base::Result<void> no_text_inside(const xmpp::Element& e) {
  for (const auto& node : e.nodes()) {
    if (node.is_text() && !only_xml_space(*node.text()))
      return base::fail("Unexpected text content");
  }
  return {};
}

base::Error missing_attribute(std::string_view field, std::string_view element) {
  return base::fail("Required attribute field '" + std::string(field) + "' on " +
                    std::string(element) + " element missing.");
}

base::Result<KeyOwner> parse_key_owner(const xmpp::Element& e) {
  auto jid = e.attr("jid");
  if (!jid) return missing_attribute("jid", "KeyOwner");
  if (auto text = no_text_inside(e); !text) return std::move(text.error());
  KeyOwner owner{std::string(*jid), {}, {}};
  for (const auto& child : e.children()) {
    if (child.is("trust", kNs)) owner.trust.push_back(child.text());
    if (child.is("distrust", kNs)) owner.distrust.push_back(child.text());
  }
  return owner;
}

std::string key_identifier(OmemoNamespace ns, const Bytes& stored) {
  const Bytes published = store::published_identity_key(ns == OmemoNamespace::Omemo2, stored);
  return base::base64::encode(
      std::string_view(reinterpret_cast<const char*>(published.data()), published.size()));
}

std::optional<Bytes> key_from_identifier(OmemoNamespace ns, std::string_view identifier) {
  auto raw = base::base64::decode(identifier);
  if (!raw) return std::nullopt;
  const Bytes bytes(raw->begin(), raw->end());
  return store::stored_identity_key(ns == OmemoNamespace::Omemo2, bytes);
}

}  // namespace

store::PendingTrustClaim KeyOwnerClaim::to_pending() const {
  return {subject, identity_key, ns, !distrust};
}

KeyOwnerClaim KeyOwnerClaim::from_pending(const store::PendingTrustClaim& p) {
  return {p.subject_jid, p.identity_key, p.subject_namespace, !p.trust};
}

base::Result<TrustMessage> TrustMessage::parse(const xmpp::Element& e) {
  if (!e.is("trust-message", kNs)) return base::fail("not a trust-message element");
  auto usage = e.attr("usage");
  if (!usage) return missing_attribute("usage", "TrustMessage");
  auto encryption = e.attr("encryption");
  if (!encryption) return missing_attribute("encryption", "TrustMessage");
  if (auto text = no_text_inside(e); !text) return std::move(text.error());
  TrustMessage out{std::string(*usage), std::string(*encryption), {}};
  for (const auto& child : e.children("key-owner", kNs)) {
    auto owner = parse_key_owner(child);
    if (!owner) return std::move(owner.error());
    out.key_owners.push_back(std::move(*owner));
  }
  return out;
}

xmpp::Element TrustMessage::to_element() const {
  xmpp::Element e("trust-message", std::string(kNs));
  e.set_attr("usage", usage);
  e.set_attr("encryption", encryption);
  for (const auto& owner : key_owners) {
    xmpp::Element o("key-owner", std::string(kNs));
    o.set_attr("jid", owner.jid);
    for (const auto& id : owner.trust)
      o.append(xmpp::Element("trust", std::string(kNs)).append_text(id));
    for (const auto& id : owner.distrust) {
      o.append(xmpp::Element("distrust", std::string(kNs)).append_text(id));
    }
    e.append(std::move(o));
  }
  return e;
}

std::vector<xmpp::Element> build(std::span<const KeyOwnerClaim> claims) {
  // Keyed by namespace URI and subject text, so both come out in byte order.
  std::map<std::string_view, std::map<std::string, KeyOwner>> groups;
  for (const auto& claim : claims) {
    auto& owner = groups[device::namespace_uri(claim.ns)][claim.subject];
    owner.jid = claim.subject;
    (claim.distrust ? owner.distrust : owner.trust)
        .push_back(key_identifier(claim.ns, claim.identity_key));
  }
  std::vector<xmpp::Element> out;
  for (auto& [uri, owners] : groups) {
    TrustMessage message{std::string(kUsage), std::string(uri), {}};
    for (auto& [subject, owner] : owners) message.key_owners.push_back(std::move(owner));
    out.push_back(message.to_element());
  }
  return out;
}

std::optional<std::vector<KeyOwnerClaim>> parse(std::span<const xmpp::Element> payloads) {
  std::optional<std::vector<KeyOwnerClaim>> out;
  for (const auto& payload : payloads) {
    if (!payload.is("trust-message", kNs)) continue;
    auto message = TrustMessage::parse(payload);
    if (!message || message->usage != kUsage) continue;
    auto ns = device::parse_namespace(message->encryption);
    if (!ns) continue;
    if (!out) out.emplace();
    for (const auto& owner : message->key_owners) {
      auto add = [&](const std::string& identifier, bool distrust) {
        if (auto key = key_from_identifier(*ns, identifier)) {
          out->push_back({owner.jid, std::move(*key), *ns, distrust});
        }
      };
      for (const auto& id : owner.trust) add(id, false);
      for (const auto& id : owner.distrust) add(id, true);
    }
  }
  return out;
}

bool sender_may_vouch_for(std::string_view account, std::string_view sender,
                          std::string_view subject) {
  return sender == account || sender == subject;
}

tessarin_core::enums::OmemoTrustSource claim_source(std::string_view account,
                                                    std::string_view sender) {
  using tessarin_core::enums::OmemoTrustSource;
  return sender == account ? OmemoTrustSource::OwnDeviceClaim : OmemoTrustSource::ContactClaim;
}

}  // namespace tessarin_proto::trust_message
