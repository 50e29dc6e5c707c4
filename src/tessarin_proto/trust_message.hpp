#pragma once

// Trust messages (XEP-0434, usage urn:xmpp:atm:1): one OMEMO version's trust and distrust
// decisions about the identity keys of key owners, carried between devices inside OMEMO
// messages. Building from claims, reading received payloads into claims, who may vouch for
// whom, and the trust source an applied claim records.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_crypto/omemo/device.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::trust_message {

using tessarin_crypto::omemo::device::OmemoNamespace;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kNs = "urn:xmpp:tm:1";
inline constexpr std::string_view kUsage = "urn:xmpp:atm:1";
inline constexpr std::string_view kLogTarget = "tessarin_proto::trust_message";

// One trust or distrust claim about a key owner's identity key.
struct KeyOwnerClaim {
  // The key owner exactly as the `jid` attribute has it.
  std::string subject;
  // Stored form: 0x05 followed by the 32-byte Curve25519 key.
  Bytes identity_key;
  OmemoNamespace ns = OmemoNamespace::Omemo2;
  bool distrust = false;

  tessarin_crypto::omemo::store::PendingTrustClaim to_pending() const;
  static KeyOwnerClaim from_pending(const tessarin_crypto::omemo::store::PendingTrustClaim& p);

  bool operator==(const KeyOwnerClaim&) const = default;
};

// <key-owner jid=...>: key identifiers (base64 of the published key) trusted and distrusted.
struct KeyOwner {
  std::string jid;
  std::vector<std::string> trust;
  std::vector<std::string> distrust;
  bool operator==(const KeyOwner&) const = default;
};

// <trust-message usage=... encryption=...>.
struct TrustMessage {
  std::string usage;
  std::string encryption;
  std::vector<KeyOwner> key_owners;

  // Fails on another element, a missing usage, encryption or key-owner jid, and text other
  // than white space directly inside trust-message or key-owner.
  static base::Result<TrustMessage> parse(const xmpp::Element& e);
  xmpp::Element to_element() const;

  bool operator==(const TrustMessage&) const = default;
};

// One element per OMEMO version among the claims, legacy first; none for no claims.
std::vector<xmpp::Element> build(std::span<const KeyOwnerClaim> claims);

// The claims of the acceptable trust messages among the payloads, in document order; nothing
// when no payload is one. Unreadable identifiers and keys of the wrong shape are skipped.
std::optional<std::vector<KeyOwnerClaim>> parse(std::span<const xmpp::Element> payloads);

// The user's own devices vouch for anyone, a contact only for its own keys (bare JIDs).
bool sender_may_vouch_for(std::string_view account, std::string_view sender,
                          std::string_view subject);

tessarin_core::enums::OmemoTrustSource claim_source(std::string_view account,
                                                    std::string_view sender);

}  // namespace tessarin_proto::trust_message
