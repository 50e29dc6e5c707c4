// The device trust commands: a contact's trust override, and the trust the user sets by hand
// on one device, announced to the user's other devices and the affected contacts.

#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_app/commands/omemo_devices.hpp"
#include "tessarin_core/i18n.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "tessarin_data/db.hpp"

namespace tessarin_app::commands {
namespace {

namespace models = tessarin_core::models;
namespace session_messages = tessarin_session::actor::messages;
using tessarin_core::enums::OmemoDeviceTrust;
using tessarin_core::enums::OmemoTrustMode;
using tessarin_core::enums::OmemoTrustSource;
using tessarin_crypto::omemo::device::namespace_uri;
using tessarin_crypto::omemo::device::OmemoNamespace;
using tessarin_crypto::omemo::store::SignalStore;
using tessarin_proto::trust_message::KeyOwnerClaim;

// Returned as the success text of a device trust change when has_verified_sibling finds no other
// verified device of the user.
constexpr std::string_view kUnverifiedSiblingsNote =
    "Saved on this device. It will not reach your other devices until you verify one of them "
    "from both sides.";

// Stores the override for a one-to-one chat. An empty string means success with nothing to tell
// the user, the same convention as in set_device_trust.
rt::Task<base::Result<std::string>> set_trust_override(std::string account, std::string chat,
                                                       std::optional<OmemoTrustMode> mode) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  auto asking = tessarin_data::db::chat::chat_is_group(*pool, account, chat);
  auto is_group = co_await std::move(asking);
  if (!is_group) co_return std::move(is_group.error());
  // Checked before the store is touched, so a group chat never gets an override written.
  if (*is_group) co_return base::fail("group chats do not have OMEMO trust overrides");
  // The pool and the account are moved only here, after the group lookup has used them. The
  // request names no namespace; the override is written through the OMEMO 2 store.
  const SignalStore store(std::move(*pool), std::move(account),
                          std::string(namespace_uri(OmemoNamespace::Omemo2)));
  auto storing = store.set_contact_trust_override(std::move(chat), mode);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::move(stored.error());
  co_return std::string();
}

// A device id as the page writes it: unsigned 32-bit decimal, an optional leading "+".
base::Result<std::uint32_t> parse_device_id(std::string_view text) {
  // std::from_chars accepts no plus sign, so one is removed by hand. A lone "+" then counts as
  // empty, and "++5" still fails as an invalid digit.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return base::fail("cannot parse device id from empty string");
  std::uint32_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  // 4294967295 is accepted and 4294967296 ends here. Tested before the check for leftovers, so
  // digits that are too large followed by a letter are reported as too large.
  if (error == std::errc::result_out_of_range) {
    return base::fail("device id too large to fit in 32 bits");
  }
  // The end check catches trailing text: "12a" parses as 12 and stops at the letter, which would
  // otherwise pass as device 12. A minus sign or leading blank fails as well, since from_chars
  // skips neither for an unsigned type.
  if (error != std::errc() || end != text.data() + text.size()) {
    return base::fail("invalid digit found in device id");
  }
  return id;
}

// One trust message: the recipient and its claims.
struct TrustMessagePlan {
  std::string recipient;
  std::vector<KeyOwnerClaim> claims;
};

// The device whose trust the user set, with its trust before and after.
struct TrustChange {
  std::string account;
  // Whose device it is; equal to the account when the user changed the trust of one of their own
  // devices, which is what trust_messages branches on.
  std::string owner;
  OmemoNamespace ns = OmemoNamespace::Omemo2;
  std::vector<std::uint8_t> identity_key;
  // Must be the trust read before the new one was stored; otherwise it would equal the new trust
  // and the change would go unannounced.
  OmemoDeviceTrust before = OmemoDeviceTrust::NeedsReview;
  OmemoDeviceTrust after = OmemoDeviceTrust::NeedsReview;
};

// One message per contact with a verified device, each with the same claims.
rt::Task<void> add_per_authenticated_contact(const tessarin_data::db::Pool& pool,
                                             const std::string& account,
                                             const std::vector<KeyOwnerClaim>& claims,
                                             std::vector<TrustMessagePlan>& plan) {
  auto listing = handlers_chat::authenticated_contacts(pool, account);
  std::vector<std::string> contacts = co_await std::move(listing);
  for (auto& contact : contacts) {
    // The claims are copied for each contact because send_trust_messages later moves them out of
    // each message.
    plan.push_back(TrustMessagePlan{.recipient = std::move(contact), .claims = claims});
  }
}

// The trust messages that announce a change: the user's own devices always hear of it first;
// contacts hear of the user's own verified devices, and a verified contact learns which of the
// user's devices to trust in turn. Reviews and unchanged trust are not announced.
rt::Task<std::vector<TrustMessagePlan>> trust_messages(tessarin_data::db::Pool pool,
                                                       TrustChange change) {
  std::vector<TrustMessagePlan> plan;
  const bool own = change.owner == change.account;
  const bool verify = change.after == OmemoDeviceTrust::Verified;
  // Handled ahead of the check for unchanged trust, so verifying an own OMEMO 2 device again
  // announces it again.
  if (own && change.ns == OmemoNamespace::Omemo2 && verify) {
    // Reads the store after set_device_trust has written the new trust, so the device just
    // verified can be among the claims. The user's own devices get the claims about all contacts,
    // as no filter is given.
    auto collecting = handlers_chat::verified_claims(pool, change.account, std::nullopt);
    std::vector<KeyOwnerClaim> every_claim = co_await std::move(collecting);
    plan.push_back(TrustMessagePlan{.recipient = change.account, .claims = std::move(every_claim)});
    // Contacts are told about the new device alone, not about the user's other claims.
    const std::vector<KeyOwnerClaim> claim{KeyOwnerClaim{.subject = change.owner,
                                                         .identity_key = change.identity_key,
                                                         .ns = OmemoNamespace::Omemo2}};
    // The helper works on references to the claim and the plan held here, so it must be awaited
    // before this scope ends.
    auto adding = add_per_authenticated_contact(pool, change.account, claim, plan);
    co_await std::move(adding);
    co_return plan;
  }
  const bool reject = change.after == OmemoDeviceTrust::Rejected;
  // From NeedsReview to Verified goes on; from Rejected to Rejected, or to a state that is neither
  // Verified nor Rejected, yields an empty plan and nothing is sent.
  if (!(verify || reject) || change.before == change.after) co_return plan;
  // One claim serves both outcomes: the distrust flag is set for a rejection and clear for a
  // verification.
  const std::vector<KeyOwnerClaim> claim{KeyOwnerClaim{.subject = change.owner,
                                                       .identity_key = change.identity_key,
                                                       .ns = change.ns,
                                                       .distrust = reject}};
  plan.push_back(TrustMessagePlan{.recipient = change.account, .claims = claim});
  // Reached for an own device when it was rejected in either namespace or verified in the legacy
  // one. When a contact's device is rejected, neither branch applies and the contact is not told.
  if (own) {
    auto adding = add_per_authenticated_contact(pool, change.account, claim, plan);
    co_await std::move(adding);
  } else if (verify) {
    // The filter is the user's own account, so the contact receives claims about the user's
    // devices and not about other people.
    auto collecting = handlers_chat::verified_claims(pool, change.account, change.account);
    auto own_claims = co_await std::move(collecting);
    // Without a verified device of the user there is nothing to vouch for, and no empty message is
    // planned.
    if (!own_claims.empty()) {
      plan.push_back(TrustMessagePlan{.recipient = change.owner, .claims = std::move(own_claims)});
    }
  }
  co_return plan;
}

// Strictly one after another, each awaited; what the session answers is its own to log.
rt::Task<void> send_trust_messages(XmppRecipient<session_messages::SendTrustMessage> session,
                                   std::vector<TrustMessagePlan> plan) {
  // With no session the plan is dropped; the trust already stored is unaffected.
  if (!session) co_return;
  for (auto& message : plan) {
    // The recipient is copied because the warning below still names it, while the claims are not
    // needed again and are moved.
    auto sending = session->send(session_messages::SendTrustMessage{
        .recipient = message.recipient, .claims = std::move(message.claims)});
    auto sent = co_await std::move(sending);
    // A failed send is logged and the loop goes on, so one unreachable recipient does not keep the
    // others from being told.
    if (!sent) {
      base::log::warn(kHandlersChatLogTarget, "trust message to {} failed: {}", message.recipient,
                      sent.error().to_string());
    }
  }
}

// Whether the account has a verified active device other than this one in OMEMO 2; a read that
// fails counts as nothing found.
rt::Task<bool> has_verified_sibling(tessarin_data::db::Pool pool, std::string account) {
  // The account is copied into the store because the comparison below still needs it.
  const SignalStore store(std::move(pool), account,
                          std::string(namespace_uri(OmemoNamespace::Omemo2)));
  auto loading = store.load_own_device_id();
  auto own_id = co_await std::move(loading);
  // A failed read and a missing id both end up as no own id; any verified identity of the account
  // then counts as a sibling.
  const std::optional<std::uint32_t> own = own_id ? *own_id : std::nullopt;
  auto listing = store.list_verified_identities();
  auto verified = co_await std::move(listing);
  if (!verified) co_return false;
  // With own id 21, a list holding the account's 21 and a contact's 5 gives false; adding the
  // account's 77 gives true.
  co_return std::ranges::any_of(*verified, [&](const auto& identity) {
    return identity.contact_jid == account && (!own || identity.device_id != *own);
  });
}

// Holds its parts by value, so the coroutine owns them for as long as it is suspended.
struct DeviceTrustRequest {
  std::string account;
  // The chat the change was made in. It is kept apart from the message's contact, which is
  // validated against it.
  std::string chat;
  messages::SetOmemoDeviceTrustRequested message;
  XmppRecipient<session_messages::SendTrustMessage> session;
  rt::Addr<tessarin_proto::events::EventBus> bus;
};

// Checks the request against the stored identity, writes the trust, and only then replays,
// announces and picks the note. Once the trust is stored, no later step turns the outcome into an
// error, so a failed announcement does not make a saved change look lost.
rt::Task<base::Result<std::string>> set_device_trust(DeviceTrustRequest request) {
  auto& m = request.message;
  const auto ns = tessarin_crypto::omemo::device::parse_namespace(m.namespace_);
  if (!ns) co_return base::fail("invalid OMEMO namespace");
  auto device = parse_device_id(m.device_id);
  if (!device) co_return std::move(device.error());
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  // Must pass before any identity is read, so that a contact rejected for this chat cannot have
  // its trust changed from here.
  auto validating = handlers_chat::validate_omemo_review_contact(*pool, request.account,
                                                                 request.chat, m.contact_jid);
  auto valid = co_await std::move(validating);
  if (!valid) co_return std::move(valid.error());

  // Opened for the device's own namespace, as the same device id may exist in both. The pool is
  // copied because later steps use it too.
  const SignalStore store(*pool, request.account, std::string(namespace_uri(*ns)));
  auto reading = store.load_identity_with_activity(m.contact_jid, *device);
  auto identity = co_await std::move(reading);
  if (!identity) co_return std::move(identity.error());
  if (!*identity) co_return base::fail("OMEMO identity no longer exists");
  // The page sends back the fingerprint it displayed. If the stored key has changed since, going
  // on would apply the user's decision to a key they have not seen.
  if ((*identity)->fingerprint != m.fingerprint) {
    co_return base::fail("OMEMO identity changed; reload devices before updating trust");
  }
  // Passes the key whose fingerprint was just compared, not only the device id, so the store is
  // told which key the decision was about.
  auto setting = store.set_identity_trust({.contact_jid = m.contact_jid,
                                           .device_id = *device,
                                           .identity_key = (*identity)->identity_key},
                                          m.trust, OmemoTrustSource::Manual);
  auto updated = co_await std::move(setting);
  if (!updated) co_return std::move(updated.error());
  // The identity was there a moment ago, but the write is a separate step, so a false result is
  // reported like a missing identity.
  if (!*updated) co_return base::fail("OMEMO identity no longer exists");

  // Claims this device sent earlier are taken up only once it is verified. This comes before the
  // planning below, so claims gathered there are read after the replay.
  if (m.trust == OmemoDeviceTrust::Verified) {
    auto replaying = tessarin_proto::trust_message::replay_pending_claims(
        {.pool = *pool, .account = request.account, .events = request.bus}, m.contact_jid, *device);
    co_await std::move(replaying);
  }
  // The identity was loaded before the write, so its trust is still the old value that TrustChange
  // needs.
  auto planning = trust_messages(*pool, TrustChange{.account = request.account,
                                                    .owner = m.contact_jid,
                                                    .ns = *ns,
                                                    .identity_key = (*identity)->identity_key,
                                                    .before = (*identity)->trust,
                                                    .after = m.trust});
  std::vector<TrustMessagePlan> plan = co_await std::move(planning);
  auto sending = send_trust_messages(std::move(request.session), std::move(plan));
  co_await std::move(sending);
  // The last use of the pool, hence the move. It runs after the write, so verifying a first OMEMO
  // 2 sibling already suppresses the note.
  auto checking = has_verified_sibling(std::move(*pool), request.account);
  const bool sibling = co_await std::move(checking);
  if (sibling) co_return std::string();
  co_return tessarin_core::i18n::gettext_fmt(kUnverifiedSiblingsNote);
}

}  // namespace

rt::Task<models::OmemoTrustUpdatePayload> Encryption::handle(
    messages::SetOmemoTrustOverrideRequested m, CommandContext&) {
  rt::Addr<tessarin_proto::events::EventBus> bus = self().event_bus;
  auto setting = set_trust_override(self().account, m.chat_id.str(), m.mode);
  auto outcome = co_await std::move(setting);
  // Success and failure both go through this call, so the caller gets a payload in either case.
  // The chat id is moved only now, after its text was taken above.
  co_return handlers_chat::trust_update_payload(bus, std::move(m.chat_id), std::move(outcome));
}

rt::Task<models::OmemoTrustUpdatePayload> Encryption::handle(
    messages::SetOmemoDeviceTrustRequested m, CommandContext&) {
  rt::Addr<tessarin_proto::events::EventBus> bus = self().event_bus;
  // Copied because the message is moved into the request below, while the payload still needs the
  // chat id after the wait.
  models::ChatId chat_id = m.chat_id;
  auto setting = set_device_trust(
      DeviceTrustRequest{.account = self().account,
                         .chat = chat_id.str(),
                         .message = std::move(m),
                         .session = link_recipient(self().xmpp, &XmppLink::send_trust_message),
                         .bus = bus});
  auto outcome = co_await std::move(setting);
  co_return handlers_chat::trust_update_payload(bus, std::move(chat_id), std::move(outcome));
}

}  // namespace tessarin_app::commands
