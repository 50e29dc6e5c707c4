// Decryption of one received <encrypted> element of either version. Around the engine it keeps
// the order the push helper program relies on: the sender's cross-process decrypt lock for the
// whole call, a claim per ciphertext key so that the live path, the archive and the push helper
// open it once, the store lock per engine run. It answers missing keys and sessions, hooks in
// legacy session repair, and after a success keeps the bookkeeping of the sender device.

#include <chrono>

#include "base/log.hpp"
#include "rt/time.hpp"
#include "tessarin_core/notify_seen.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/manager/internal.hpp"
#include "tessarin_crypto/omemo/manager/repair.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"
#include "tessarin_crypto/omemo/session.hpp"

namespace tessarin_crypto::omemo::manager {

namespace {

using Decrypted = std::optional<DecryptedMessage>;

// Opens one received message: it checks the namespace, takes the sender's lock, finds the keys
// meant for our device, makes sure a session exists and tries the keys in turn. The first key that
// opens the message ends the search; then the session records, the answer to the sender, the own
// bundle and the sender's identity are brought up to date. An empty result means the message was
// or is being handled elsewhere, while an error means it could not be read. Network steps run
// while the lock is held, so two of them are bounded by these waits.
constexpr auto kReannounceWait = std::chrono::seconds(10);
constexpr auto kKeyTransportAnswerWait = std::chrono::seconds(10);

// "[1, 2, 3]"
template <class Range>
std::string decrypt_number_list(const Range& numbers) {
  std::string out = "[";
  for (const auto& number : numbers) {
    // The text has length 1 while it holds just the bracket, so the first number gets no comma; an
    // empty range gives "[]".
    if (out.size() > 1) out += ", ";
    out += std::to_string(number);
  }
  return out + "]";
}

}  // namespace

rt::Task<base::Result<std::optional<DecryptedMessage>>> OmemoManager::decrypt(
    std::string sender_jid, xmpp::Element element,
    std::optional<SceVerificationContext> sce_context, LegacyRepairMode repair_mode) {
  // An element of another name and one in an unknown namespace both end up without a value, and so
  // in the same error.
  const auto ns = element.name() == "encrypted" ? device::parse_namespace(element.ns())
                                                : std::optional<OmemoNamespace>();
  if (!ns) co_return base::fail("not an OMEMO <encrypted> element");
  const bool omemo2 = *ns == OmemoNamespace::Omemo2;
  const std::string_view uri = device::namespace_uri(*ns);
  const SignalStore store = this->store(*ns);
  auto protocol = session::SignalProtocol::create();
  if (!protocol) co_return std::move(protocol.error());
  auto own = co_await store.load_own_device_id();
  if (!own) co_return std::move(own.error());
  if (!*own) co_return base::fail("no own OMEMO identity to decrypt with");
  const std::uint32_t own_device = **own;

  // Held on every exit from here, network steps included.
  auto lock = co_await tessarin_core::notify_seen::DecryptLock::acquire(sender_jid);
  if (!lock) {
    co_return base::fail("OMEMO decrypt lock for " + sender_jid + ": " + lock.error().to_string());
  }
  auto parsed = protocol::parse_encrypted(element);
  if (!parsed) co_return base::fail("malformed <encrypted>");
  const std::uint32_t sid = parsed->sid;
  const std::string who = device_text(sender_jid, sid);

  const auto keys = protocol::find_keys_for(element, account_, own_device);
  if (keys.empty()) {
    const std::string missing = who + " did not encrypt to our device " +
                                std::to_string(own_device) + "; it addressed " +
                                decrypt_number_list(protocol::addressed_devices(element));
    // Legacy only: the sender probably works from a device list without us, so it is told again
    // before the error is returned. A message carrying our own device id is left out, as there is
    // no other device to tell.
    if (!omemo2 && sid != own_device) {
      co_await reannounce_to_sender(sender_jid, sid, own_device);
    }
    co_return base::fail(missing);
  }

  // Read before the engine runs, since a prekey message can store a new identity. The comparison
  // after the decryption needs the earlier state to notice that.
  auto identity_before = co_await store.load_identity(sender_jid, sid);
  if (!identity_before) co_return std::move(identity_before.error());

  // A prekey message builds its own session.
  const bool any_prekey = std::ranges::any_of(keys, &protocol::EncryptedKey::prekey);
  if (!any_prekey) {
    auto has = co_await store.has_session(sender_jid, sid);
    // A failed lookup is handled like a missing session, so it leads to a new session rather than
    // to a storage error.
    if (!has || !*has) {
      if (!omemo2) {
        auto bootstrapped = co_await legacy_session_bootstrap(sender_jid, sid);
        if (!bootstrapped) co_return std::move(bootstrapped.error());
        co_return Decrypted();  // not reached: the bootstrap always ends in an error
      }
      base::log::info(kManagerLogTarget, "OMEMO:2 message from {} with no session; building one",
                      who);
      auto built = co_await prepare_current_session(store, sender_jid, sid, *ns);
      if (!built) {
        base::log::warn(kManagerLogTarget, "OMEMO:2 session build for {} failed: {}", who,
                        built.error().to_string());
        co_return std::move(built.error());
      }
      // The message itself was encrypted for a session we never had: it stays unread, and the
      // caller shows it as such rather than dropping it.
      co_return base::fail("OMEMO:2 message from " + who +
                           " arrived with no session (session established; the next message "
                           "should decrypt)");
    }
  }

  std::optional<DecryptedMessage> opened;
  std::optional<session::DecryptedKey> engine_key;
  bool used_prekey = false;
  std::optional<base::Error> last;
  // Several keys can be addressed to our device id, and each has its own claim because the claim
  // is derived from the ciphertext. If claiming itself fails the key is tried all the same: a
  // possible double run is preferred to a lost message. A claim held by someone else ends the
  // whole call with an empty result, not just this key.
  for (const auto& key : keys) {
    const std::string claim = SignalStore::decrypt_claim_key(key.data);
    auto claimed = co_await store.claim_decrypt(claim);
    if (!claimed) {
      base::log::warn(kManagerLogTarget, "OMEMO:{} claim failed for {}; proceeding: {}", uri, who,
                      claimed.error().to_string());
    } else if (!*claimed) {
      co_return Decrypted();  // another path or process has it, or had it
    }
    // Opens the payload inside the engine run, so a payload that fails makes the run fail and its
    // claim is not confirmed. The values are copied into the closure, not moved, because the next
    // key needs them again.
    std::move_only_function<base::Result<DecryptedMessage>(const secret::SecretBytes&)> open =
        [omemo2, iv = parsed->iv, payload = parsed->payload,
         context = sce_context](const secret::SecretBytes& material) {
          return decrypt_payload(omemo2, material.view(), iv, payload, context);
        };
    auto decrypted = co_await session::SignalProtocol::decrypt_with<DecryptedMessage>(
        store, omemo2, sender_jid, sid, key.data, key.prekey, std::move(open));
    if (decrypted) {
      (void)co_await store.confirm_decrypt_claim(claim);
      engine_key = std::move(decrypted->first);
      opened = std::move(decrypted->second);
      used_prekey = key.prekey;
      break;
    }
    const auto& cipher = decrypted.error().cipher_error;
    // A duplicate was opened earlier, so it is no sign of a broken session. Returning here keeps
    // it away from the session repair below, which could otherwise reset a working session.
    if (!omemo2 && cipher && cipher->code == session::kDuplicateMessage) {
      co_return Decrypted();  // the claim stays in progress and expires
    }
    (void)co_await store.release_decrypt_claim(claim);
    // Runs for a failed prekey message too. The claim has been released just before, so a later
    // attempt can take the key again.
    co_await refresh_bundle_after_prekey_use(own_device, *ns, key.prekey);
    // Limits the log to the first 8 bytes and keeps the span within shorter keys: one of 5 bytes
    // is shown whole.
    const std::size_t shown = std::min<std::size_t>(key.data.size(), 8);
    base::log::warn(kManagerLogTarget,
                    "OMEMO:{} decrypt failed from {}: kex={} key_len={} first_bytes={} "
                    "candidates={}",
                    uri, who, key.prekey, key.data.size(),
                    decrypt_number_list(std::span(key.data.data(), shown)), keys.size());
    // Overwritten by each failing key, so with two failed candidates the error of the second is
    // reported and decides about the repair.
    last = std::move(decrypted.error());
  }

  if (!opened) {
    base::Error error =
        last ? std::move(*last)
             : base::Error("no usable <key> for our device " + std::to_string(own_device));
    const std::string text = "OMEMO session decrypt from " + who + ": " + error.to_string();
    if (!omemo2) {
      // The handler gets the engine's error and says whether it reset the session; that decides
      // only the wording here. This message fails in both cases, as a new session cannot open what
      // was encrypted for the old one.
      LegacySessionRepairHandler repair(*this);
      if (co_await repair.handle(sender_jid, sid, error, repair_mode)) {
        co_return base::fail(text + " (session reset; the next message should decrypt)");
      }
    }
    co_return base::fail(text);
  }

  // The sender device is healthy and active again.
  (void)co_await store.clear_session_failure(sender_jid, sid);
  // The ratchet data has to be moved out before the reset below destroys the engine key. It is
  // optional, and without it no heartbeat is recorded.
  if (auto& ratchet = engine_key->ratchet) {
    co_await record_ratchet_heartbeat(store, sender_jid, sid, std::move(ratchet->first),
                                      ratchet->second);
  }
  engine_key.reset();  // wipes the key material
  (void)co_await store.set_device_active(sender_jid, sid, true);
  // In the Signal protocol a sender goes on sending prekey messages until it gets an answer; the
  // key transport is that answer. A failure is logged and does not hold back the message already
  // opened.
  if (!omemo2 && used_prekey) {
    auto answer = send_legacy_key_transport(sender_jid, sid);
    auto answered = co_await rt::timeout(std::move(answer), kKeyTransportAnswerWait);
    // Two layers: an empty outer value means the ten seconds ran out, an error inside means the
    // send itself failed.
    if (!answered || !*answered) {
      base::log::warn(kManagerLogTarget, "OMEMO legacy key transport response {} failed: {}", who,
                      answered ? answered->error().to_string() : std::string("timed out"));
    }
  }
  co_await refresh_bundle_after_prekey_use(own_device, *ns, used_prekey);

  // The message is decrypted and its claim confirmed: it can never be opened again, so a
  // failure of what follows is logged and the message delivered.
  bool new_device_notice = false;
  auto identity_after = co_await store.load_identity(sender_jid, sid);
  if (!identity_after) {
    base::log::warn(kManagerLogTarget, "OMEMO:{} sender discovery for {} failed: {}", uri, who,
                    identity_after.error().to_string());
  } else if (*identity_after && *identity_after != *identity_before) {
    auto discovered = co_await discover_sender_identity(store, sender_jid, sid, **identity_after);
    if (discovered) {
      new_device_notice = *discovered;
    } else {
      base::log::warn(kManagerLogTarget, "OMEMO:{} sender discovery for {} failed: {}", uri, who,
                      discovered.error().to_string());
    }
  }
  // Read again after the discovery, which may have set the trust of this identity, so the message
  // carries the trust now in force.
  auto identity = co_await store.load_identity_with_activity(sender_jid, sid);
  if (!identity) {
    base::log::warn(kManagerLogTarget, "OMEMO:{} sender identity of {} unreadable: {}", uri, who,
                    identity.error().to_string());
  } else if (*identity) {
    opened->sender = OmemoSenderIdentity{(*identity)->trust,
                                         store.identity_fingerprint((*identity)->identity_key),
                                         (*identity)->contact_jid,
                                         sid,
                                         omemo2,
                                         new_device_notice};
  }
  co_return std::move(opened);
}

// Applies the trust for a newly seen key first, then works out the mode in force for this sender
// from the manager's setting and records the notice under it. The result is true when recording
// produced a notice; the caller passes that on with the message. An error in one step skips the
// rest.
rt::Task<base::Result<bool>> OmemoManager::discover_sender_identity(const SignalStore& store,
                                                                    std::string sender,
                                                                    std::uint32_t device,
                                                                    Bytes identity_key) {
  auto trusted = co_await apply_discovery_trust(store, sender, device, identity_key);
  if (!trusted) co_return std::move(trusted.error());
  auto mode = co_await store.effective_trust_mode(trust_mode_, sender);
  if (!mode) co_return std::move(mode.error());
  // The key is moved here, after apply_discovery_trust has used it.
  std::vector<store::TrustNoticeIdentity> identities{{device, std::move(identity_key)}};
  auto notice = co_await store.record_trust_notice(std::move(sender), *mode, std::move(identities));
  if (!notice) co_return std::move(notice.error());
  co_return notice->has_value();
}

rt::Task<void> OmemoManager::reannounce_to_sender(std::string sender, std::uint32_t device,
                                                  std::uint32_t own_device) {
  // The claim comes before any traffic, so a burst of messages that miss our device causes one
  // announcement. While a claim for this account, sender and device is in force, the call does
  // nothing.
  if (!claim_reannounce(account_, sender, device)) co_return;
  const std::string who = device_text(sender, device);
  base::log::info(kManagerLogTarget, "OMEMO legacy {} does not know our device {}; re-announcing",
                  who, own_device);
  // The sender is nudged directly first, then the published list is checked; a failed nudge does
  // not stop the second step. Its outcome is kept because it alone decides whether the claim is
  // given back at the end.
  const bool nudged = co_await nudge_sender(sender, device);
  auto announce = announce_own_device(OmemoNamespace::Legacy, own_device, std::nullopt);
  // Bounded because decrypt waits for this call while holding the sender's lock; a server that
  // does not answer would otherwise block further messages from that sender.
  auto announced = co_await rt::timeout(std::move(announce), kReannounceWait);
  if (!announced) {
    base::log::warn(kManagerLogTarget, "OMEMO legacy re-announce device list timed out");
  } else if (!*announced) {
    base::log::warn(kManagerLogTarget, "OMEMO legacy re-announce device list failed: {}",
                    announced->error().to_string());
  }
  // The next message may try again at once.
  if (!nudged) release_reannounce(account_, sender, device);
}

}  // namespace tessarin_crypto::omemo::manager
