/*
 * Turns decisions about OMEMO identity keys into trust-message elements and back, and applies
 * received ones to the Signal store. On the way out, build groups claims into elements; on the way
 * in, parse yields claims and apply_inbound filters them by sender, then applies them or stores
 * them as pending. replay_pending_claims later takes a device's stored claims through the same
 * apply_and_note step. A claim whose key matches no known device goes back to pending on either
 * path, so the pending claims in the database are what links the two.
 */
#include "tessarin_proto/trust_message.hpp"

#include <map>
#include <utility>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "tessarin_core/i18n.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/feedback.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_proto::trust_message {

namespace {

namespace device = tessarin_crypto::omemo::device;
namespace store = tessarin_crypto::omemo::store;

// Empty text counts as white space too, because nothing is found in it.
bool tm_only_xml_space(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Looks at the direct child nodes alone. Text within a trust or distrust child belongs to that
// child and passes.
base::Result<void> tm_no_text_inside(const xmpp::Element& e) {
  for (const auto& node : e.nodes()) {
    if (node.is_text() && !tm_only_xml_space(*node.text()))
      return base::fail("Unexpected text content");
  }
  return {};
}

base::Error tm_missing_attribute(std::string_view field, std::string_view element) {
  return base::fail("Required attribute field '" + std::string(field) + "' on " +
                    std::string(element) + " element missing.");
}

// Trust and distrust go to separate lists, so their order relative to each other in the document
// is lost, while the order within each list stays. Children with other names or namespaces are
// passed over.
base::Result<KeyOwner> parse_key_owner(const xmpp::Element& e) {
  auto jid = e.attr("jid");
  if (!jid) return tm_missing_attribute("jid", "KeyOwner");
  if (auto text = tm_no_text_inside(e); !text) return std::move(text.error());
  KeyOwner owner{std::string(*jid), {}, {}};
  for (const auto& child : e.children()) {
    if (child.is("trust", kNs)) owner.trust.push_back(child.text());
    if (child.is("distrust", kNs)) owner.distrust.push_back(child.text());
  }
  return owner;
}

// The published form depends on the OMEMO version, so an identifier can be read back only together
// with the namespace it was made for.
std::string key_identifier(OmemoNamespace ns, const Bytes& stored) {
  const Bytes published = store::published_identity_key(ns == OmemoNamespace::Omemo2, stored);
  return base::base64::encode(
      std::string_view(reinterpret_cast<const char*>(published.data()), published.size()));
}

// Bad base64 and a key the store's conversion refuses both end as nullopt, which lets the caller
// skip one identifier and keep the rest of the message.
std::optional<Bytes> key_from_identifier(OmemoNamespace ns, std::string_view identifier) {
  auto raw = base::base64::decode(identifier);
  if (!raw) return std::nullopt;
  const Bytes bytes(raw->begin(), raw->end());
  return store::stored_identity_key(ns == OmemoNamespace::Omemo2, bytes);
}

// The store is opened for one account and one namespace, so the namespace passed here decides
// which version's identities a claim is looked up in.
store::SignalStore claim_store(const ClaimContext& ctx, OmemoNamespace ns) {
  return store::SignalStore(ctx.pool, ctx.account, std::string(device::namespace_uri(ns)));
}

// The notice in the subject's chat about a contact's claim that was applied.
rt::Task<void> note_contact_claim(const ClaimContext& ctx, const KeyOwnerClaim& claim,
                                  std::uint32_t device) {
  using namespace tessarin_core;
  // A subject that is no valid chat id gets no notice. The trust change was made before this call
  // and stays.
  auto chat = models::ChatId::from_str(claim.subject);
  if (!chat) co_return;
  const std::string text =
      claim.distrust ? i18n::gettext_fmt(
                           "Another device of %1 revoked one of their devices, so Tessarin "
                           "stopped trusting it.",
                           {claim.subject})
                     : i18n::gettext_fmt(
                           "Another device of %1 confirmed a new device of theirs, so "
                           "Tessarin now trusts it.",
                           {claim.subject});
  // The id is made of subject and device and leaves out the direction: a trust and a later
  // distrust claim about device 7 of bob@x both use "omemo-atm-claim:bob@x:7".
  auto notice =
      models::ClientFeedbackBuilder{
          .feedback = {.chat_id = *chat,
                       .id = "omemo-atm-claim:" + claim.subject + ":" + std::to_string(device),
                       .body = text,
                       .kind = enums::ClientFeedbackKind::TrustSync,
                       .severity = enums::ClientFeedbackSeverity::Info}}
          .with_action_target({.kind = enums::ClientFeedbackActionTarget::Kind::DirectContact,
                               .jid = claim.subject})
          .build();
  auto storing =
      feedback::persist_client_feedback(ctx.pool, ctx.account, std::move(notice), ctx.events);
  auto stored = co_await std::move(storing);
  // The trust is already set at this point, so a notice that can't be stored is logged and doesn't
  // turn the claim into a failure.
  if (!stored) {
    base::log::warn(kLogTarget, "ATM trust notice persistence failed: {}",
                    stored.error().to_string());
  }
}

// apply_claim, then the notice of an applied contact claim; true when the claim is unresolved.
rt::Task<base::Result<bool>> apply_and_note(const ClaimContext& ctx, const KeyOwnerClaim& claim,
                                            tessarin_core::enums::OmemoTrustSource source) {
  auto applying = apply_claim(ctx, claim, source);
  auto outcome = co_await std::move(applying);
  if (!outcome) co_return std::move(outcome.error());
  const auto* applied = std::get_if<ClaimOutcome::Applied>(&outcome->value);
  if (!applied) co_return true;
  // Claims from the user's own devices change trust without a notice. For a contact's claim, the
  // notice also needs an event bus and the feedback setting switched on.
  if (source == tessarin_core::enums::OmemoTrustSource::ContactClaim && ctx.events &&
      feedback::show_feedback_messages()) {
    auto noting = note_contact_claim(ctx, claim, applied->device);
    co_await std::move(noting);
  }
  co_return false;
}

rt::Task<base::Result<void>> keep_pending(const ClaimContext& ctx, const std::string& sender,
                                          std::uint32_t sender_device, const KeyOwnerClaim& claim) {
  const auto handle = claim_store(ctx, claim.ns);
  // The last argument says trust, the opposite of the claim's own flag, hence the negation.
  auto storing = handle.store_pending_trust_claim(sender, sender_device, claim.subject, claim.ns,
                                                  claim.identity_key, !claim.distrust);
  co_return co_await std::move(storing);
}

}  // namespace

// The pending record holds trust where the claim holds distrust, so the flag is negated here and
// once more in from_pending: a claim with distrust true is stored with trust false and comes back
// with distrust true. The values are given by position and must follow the order of the record's
// fields.
store::PendingTrustClaim KeyOwnerClaim::to_pending() const {
  return {subject, identity_key, ns, !distrust};
}

KeyOwnerClaim KeyOwnerClaim::from_pending(const store::PendingTrustClaim& p) {
  return {p.subject_jid, p.identity_key, p.subject_namespace, !p.trust};
}

// The order of the checks decides which error is reported: element, usage, encryption, stray text,
// then the key owners. One unreadable key-owner fails the whole message. The values of usage and
// encryption are not judged here; the free function parse does that.
base::Result<TrustMessage> TrustMessage::parse(const xmpp::Element& e) {
  if (!e.is("trust-message", kNs)) return base::fail("not a trust-message element");
  auto usage = e.attr("usage");
  if (!usage) return tm_missing_attribute("usage", "TrustMessage");
  auto encryption = e.attr("encryption");
  if (!encryption) return tm_missing_attribute("encryption", "TrustMessage");
  if (auto text = tm_no_text_inside(e); !text) return std::move(text.error());
  TrustMessage out{std::string(*usage), std::string(*encryption), {}};
  for (const auto& child : e.children("key-owner", kNs)) {
    auto owner = parse_key_owner(child);
    if (!owner) return std::move(owner.error());
    out.key_owners.push_back(std::move(*owner));
  }
  return out;
}

// Writes trust before distrust for each owner. Since parse_key_owner fills two separate lists,
// reading the element back gives equal lists whatever order the claims had.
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
    // The first claim of a version or subject creates its entry. Repeated claims are not merged,
    // so the same key claimed twice is written twice. The outer map holds views, so the text
    // behind namespace_uri must outlive it.
    auto& owner = groups[device::namespace_uri(claim.ns)][claim.subject];
    owner.jid = claim.subject;
    (claim.distrust ? owner.distrust : owner.trust)
        .push_back(key_identifier(claim.ns, claim.identity_key));
  }
  std::vector<xmpp::Element> out;
  // The legacy URI starts with "eu." and the newer one with "urn:", which is why legacy comes
  // first.
  for (auto& [uri, owners] : groups) {
    TrustMessage message{std::string(kUsage), std::string(uri), {}};
    // The owners are moved out, so groups is spent after this loop.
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
    // A message that can't be read or has another usage is skipped by itself; acceptable ones
    // beside it still count.
    if (!message || message->usage != kUsage) continue;
    auto ns = device::parse_namespace(message->encryption);
    if (!ns) continue;
    // The list is created at the first accepted message, before its identifiers are read. A
    // message with nothing but bad identifiers therefore gives an empty list, while no accepted
    // message at all gives nullopt.
    if (!out) out.emplace();
    for (const auto& owner : message->key_owners) {
      auto add = [&](const std::string& identifier, bool distrust) {
        if (auto key = key_from_identifier(*ns, identifier)) {
          out->push_back({owner.jid, std::move(*key), *ns, distrust});
        }
      };
      // Trust is read before distrust whatever the document order, so for a key listed under both,
      // the distrust claim comes later and is applied last.
      for (const auto& id : owner.trust) add(id, false);
      for (const auto& id : owner.distrust) add(id, true);
    }
  }
  return out;
}

// Compares the text as it stands: "bob@x/phone" does not match "bob@x", so callers have to pass
// bare JIDs in one consistent spelling.
bool sender_may_vouch_for(std::string_view account, std::string_view sender,
                          std::string_view subject) {
  return sender == account || sender == subject;
}

// Does not check permission: a sender other than the account counts as a contact even for a
// subject it may not vouch for. sender_may_vouch_for has to be asked separately.
tessarin_core::enums::OmemoTrustSource claim_source(std::string_view account,
                                                    std::string_view sender) {
  using tessarin_core::enums::OmemoTrustSource;
  return sender == account ? OmemoTrustSource::OwnDeviceClaim : OmemoTrustSource::ContactClaim;
}

// The search goes by key because a claim carries no device id.
rt::Task<base::Result<std::optional<std::uint32_t>>> find_device(const store::SignalStore& store,
                                                                 const KeyOwnerClaim& claim) {
  auto finding = store.device_for_identity_key(claim.subject, claim.identity_key);
  co_return co_await std::move(finding);
}

rt::Task<base::Result<ClaimOutcome>> apply_claim(const ClaimContext& ctx,
                                                 const KeyOwnerClaim& claim,
                                                 tessarin_core::enums::OmemoTrustSource source) {
  using tessarin_core::enums::OmemoDeviceTrust;
  const auto handle = claim_store(ctx, claim.ns);
  auto finding = find_device(handle, claim);
  auto device = co_await std::move(finding);
  if (!device) co_return std::move(device.error());
  // An unknown key is an outcome and not an error, so that callers can tell it from a database
  // failure and keep the claim for later.
  if (!*device) co_return ClaimOutcome{ClaimOutcome::Unresolved{}};
  auto setting = handle.set_identity_trust(
      {claim.subject, **device, claim.identity_key},
      claim.distrust ? OmemoDeviceTrust::Rejected : OmemoDeviceTrust::Verified, source);
  auto set = co_await std::move(setting);
  if (!set) co_return std::move(set.error());
  // Published after the store has accepted the change, so listeners that read the trust again find
  // the new value. Without a bus the trust is still set.
  if (ctx.events) {
    ctx.events->do_send(events::PublishEvent::from(events::OmemoTrustChanged{claim.subject}));
  }
  co_return ClaimOutcome{ClaimOutcome::Applied{**device}};
}

// The parameters are taken by value because the coroutine goes on using them after it suspends,
// when the caller's own objects may be gone.
rt::Task<void> replay_pending_claims(ClaimContext ctx, std::string sender_jid,
                                     std::uint32_t sender_device) {
  const auto pending_store = claim_store(ctx, OmemoNamespace::Omemo2);
  auto consuming = pending_store.consume_pending_trust_claims(sender_jid, sender_device);
  auto pending = co_await std::move(consuming);
  if (!pending || pending->empty()) co_return;
  auto account = xmpp::BareJid::parse(ctx.account);
  auto sender = xmpp::BareJid::parse(sender_jid);
  if (!account || !sender) co_return;
  // claim_source compares bytes, so both sides go through the same JID parser first.
  const auto source = claim_source(account->str(), sender->str());
  std::size_t applied = 0;
  std::size_t unresolved = 0;
  for (const auto& stored : *pending) {
    const KeyOwnerClaim claim = KeyOwnerClaim::from_pending(stored);
    auto applying = apply_and_note(ctx, claim, source);
    auto outcome = co_await std::move(applying);
    if (!outcome) {
      base::log::warn(kLogTarget, "trust claim replay failed: {}", outcome.error().to_string());
    } else if (*outcome) {
      ++unresolved;
      auto keeping = keep_pending(ctx, sender_jid, sender_device, claim);
      (void)co_await std::move(keeping);
    } else {
      ++applied;
    }
  }
  // A claim that failed with an error is in neither count: consumed=5, applied=3 and unresolved=1
  // means that one failed and has its own warning above.
  base::log::info(kLogTarget,
                  "trust claim replay: account={} sender={}/{} consumed={} applied={} "
                  "unresolved={}",
                  ctx.account, sender_jid, sender_device, pending->size(), applied, unresolved);
}

rt::Task<void> apply_inbound(ClaimContext ctx,
                             tessarin_crypto::omemo::manager::OmemoSenderIdentity sender,
                             std::vector<KeyOwnerClaim> claims) {
  const auto source = claim_source(ctx.account, sender.jid);
  // Any other trust level, not just a rejected one, sends the claims to pending.
  const bool verified = sender.trust == tessarin_core::enums::OmemoDeviceTrust::Verified;
  for (const auto& claim : claims) {
    // Dropped before anything is stored: the store applies a verified sender's stored claims
    // without asking who vouched.
    if (!sender_may_vouch_for(ctx.account, sender.jid, claim.subject)) continue;
    // Starts as true so that claims of a sender that isn't verified skip the apply step and are
    // stored below. For a verified sender it becomes false when applied, true when the key is
    // unknown, or an error.
    base::Result<bool> unresolved = true;
    if (verified) {
      auto applying = apply_and_note(ctx, claim, source);
      unresolved = co_await std::move(applying);
    }
    // The first test asks whether there was an error, the second whether the claim is unresolved.
    // An error skips storing and goes straight to the warning.
    if (unresolved && *unresolved) {
      auto keeping = keep_pending(ctx, sender.jid, sender.device_id, claim);
      auto kept = co_await std::move(keeping);
      // The storing error takes the place of the earlier result, so the one warning below serves
      // both steps.
      if (!kept) unresolved = std::move(kept.error());
    }
    if (!unresolved) {
      base::log::warn(kLogTarget, "inbound trust claim failed: {}", unresolved.error().to_string());
    }
  }
}

}  // namespace tessarin_proto::trust_message
