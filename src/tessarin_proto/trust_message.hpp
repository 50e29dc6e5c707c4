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
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_crypto/omemo/device.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/events/bus.hpp"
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

// Where claims are applied: the database, the own bare JID and, when known, the event bus.
struct ClaimContext {
  tessarin_data::db::Pool pool;
  std::string account;
  std::optional<rt::Addr<events::EventBus>> events;
};

// The device a claim names: its subject's device with the claim's key, if the store knows it.
rt::Task<base::Result<std::optional<std::uint32_t>>> find_device(
    const tessarin_crypto::omemo::store::SignalStore& store, const KeyOwnerClaim& claim);

struct ClaimOutcome {
  struct Applied {
    std::uint32_t device = 0;
  };
  struct Unresolved {};
  std::variant<Applied, Unresolved> value;
};

// Sets the trust of the identity the claim names ("verified" or "rejected", with `source`)
// and publishes OmemoTrustChanged; unresolved when the identity is unknown.
rt::Task<base::Result<ClaimOutcome>> apply_claim(const ClaimContext& ctx,
                                                 const KeyOwnerClaim& claim,
                                                 tessarin_core::enums::OmemoTrustSource source);

// Applies the claims stored for one sending device, once it is trusted: known identities get
// their trust (contact claims leave a notice in the subject's chat), unknown ones stay pending
// with a new time.
rt::Task<void> replay_pending_claims(ClaimContext ctx, std::string sender_jid,
                                     std::uint32_t sender_device);

// The claims of a received trust message: those the sender may not vouch for are dropped
// first; a Verified sending device's claims apply at once, any other's stay pending for it.
rt::Task<void> apply_inbound(ClaimContext ctx,
                             tessarin_crypto::omemo::manager::OmemoSenderIdentity sender,
                             std::vector<KeyOwnerClaim> claims);

}  // namespace tessarin_proto::trust_message
