// The keys of encrypted file transfers: the transfer's key and IV encrypted with OMEMO for every
// eligible device of the peer and of the own account, and opened again, once, on the receiving
// device.

#include <chrono>
#include <map>

#include "base/log.hpp"
#include "rt/time.hpp"
#include "tessarin_core/notify_seen.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/manager/internal.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"
#include "tessarin_crypto/omemo/session.hpp"

namespace tessarin_crypto::omemo::manager {

namespace {

// A 16-byte key and a 12-byte IV; the OMEMO 2 secret joins them to 28 bytes.
constexpr std::size_t kJetKeySize = 16;
constexpr std::size_t kJetIvSize = 12;

}  // namespace

// The IV travels differently per namespace: inside the encrypted secret after the key for OMEMO 2,
// in clear beside it for legacy. Exact sizes are required, so the fixed-length copies below stay
// in range.
base::Result<TransportSecret> decode_transport_secret(bool omemo2,
                                                      std::span<const std::uint8_t> secret,
                                                      std::span<const std::uint8_t> clear_iv) {
  TransportSecret out;
  if (omemo2) {
    if (secret.size() != kJetKeySize + kJetIvSize || !clear_iv.empty()) {
      return base::fail("OMEMO 2 JET secret must be key||iv (" +
                        std::to_string(kJetKeySize + kJetIvSize) +
                        " bytes) with no clear IV (got " + std::to_string(secret.size()) + " and " +
                        std::to_string(clear_iv.size()) + ")");
    }
    std::copy_n(secret.begin(), kJetKeySize, out.key.bytes.begin());
    // Bytes 0 to 15 are the key, 16 to 27 the IV, the order in which wrap_transport_key joins
    // them.
    std::copy_n(secret.begin() + kJetKeySize, kJetIvSize, out.iv.bytes.begin());
    return out;
  }
  if (secret.size() != kJetKeySize || clear_iv.size() != kJetIvSize) {
    return base::fail("legacy JET secret must be a " + std::to_string(kJetKeySize) +
                      "-byte key and " + std::to_string(kJetIvSize) + "-byte IV (got " +
                      std::to_string(secret.size()) + " and " + std::to_string(clear_iv.size()) +
                      ")");
  }
  std::copy_n(secret.begin(), kJetKeySize, out.key.bytes.begin());
  std::copy_n(clear_iv.begin(), kJetIvSize, out.iv.bytes.begin());
  return out;
}

// For OMEMO 2, sessions and keys are made for one device at a time, and failing devices are noted
// in omitted and skipped. The call succeeds if at least one device outside the own account got a
// key.
rt::Task<base::Result<EncryptedOutput>> OmemoManager::wrap_transport_key(
    std::string peer, const transport::TransportKey& key, const transport::TransportIv& iv,
    OmemoNamespace ns) {
  const SignalStore store = this->store(ns);
  auto protocol = session::SignalProtocol::create();
  if (!protocol) co_return std::move(protocol.error());
  auto own = co_await store.load_own_device_id();
  if (!own) co_return std::move(own.error());
  if (!*own) co_return base::fail("no own OMEMO identity");
  const std::uint32_t own_device = **own;

  if (ns == OmemoNamespace::Legacy) {
    // Only the key is handed over as material to encrypt; the IV goes separately and is the clear
    // IV that decode_transport_secret expects for legacy.
    Bytes material(key.bytes.begin(), key.bytes.end());
    Bytes clear_iv(iv.bytes.begin(), iv.bytes.end());
    std::vector<std::string> recipients{std::move(peer)};
    co_return co_await wrap_legacy_material(std::move(recipients), own_device, std::move(material),
                                            std::move(clear_iv), std::nullopt);
  }

  std::vector<std::string> recipients{peer};
  auto gathered = co_await gather_targets(std::move(recipients), own_device, ns);
  if (!gathered) co_return std::move(gathered.error());
  if (auto required = gathered->require_recipient_devices(true); !required) {
    co_return std::move(required.error());
  }
  std::vector<OmittedDevice> omitted = std::move(gathered->omitted);

  Bytes secret(key.bytes.begin(), key.bytes.end());
  secret.insert(secret.end(), iv.bytes.begin(), iv.bytes.end());
  std::map<std::string, std::vector<protocol::EncryptedKey>> groups;
  std::size_t recipient_keys = 0;
  // One device after the other.
  for (const auto& [jid, device] : gathered->targets) {
    auto prepare = prepare_current_session(store, jid, device, ns);
    auto bounded = co_await rt::timeout(std::move(prepare), std::chrono::seconds(20));
    // The order of the tests counts: the inner result may be looked at only once the outer one is
    // known to exist. A timeout and a failed preparation both become a session omission.
    if (!bounded || !*bounded) {
      const std::string text = !bounded ? "session build timed out for " + device_text(jid, device)
                                        : bounded->error().message();
      note_omitted(omitted, jid, device, OmissionReason{OmissionReason::Session{text}});
      continue;
    }
    Bytes plaintext = secret;
    auto encrypted =
        co_await session::SignalProtocol::encrypt(store, jid, device, std::move(plaintext), true);
    if (!encrypted) {
      note_omitted(omitted, jid, device,
                   OmissionReason{OmissionReason::Encryption{encrypted.error().message()}});
      continue;
    }
    // With one own device served and every device of the peer failed, this stays 0 and the call
    // fails below, as nobody but the account itself could open the key.
    if (jid != account_) ++recipient_keys;
    groups[jid].push_back({std::move(encrypted->message), device, encrypted->prekey});
  }
  secret::wipe(secret.data(), secret.size());
  if (recipient_keys == 0) {
    co_return base::fail("OMEMO " + std::string(device::kOmemo2Ns) +
                         " has no usable recipient session");
  }
  std::vector<protocol::KeyGroup> key_groups;
  for (auto& [jid, keys] : groups) key_groups.push_back({jid, std::move(keys)});
  // No ciphertext is attached; unwrap_transport_key rejects an envelope that has a payload.
  co_return EncryptedOutput{protocol::build_encrypted_two(own_device, key_groups, std::nullopt),
                            std::move(omitted)};
}

// An empty optional is not an error: it says that the claim on a matching key was not granted, so
// this call must not open it. A value is the opened secret, and an error covers the rest.
rt::Task<base::Result<std::optional<TransportSecret>>> OmemoManager::unwrap_transport_key(
    std::string peer, xmpp::Element element) {
  using Unwrapped = std::optional<TransportSecret>;
  const auto ns = element.name() == "encrypted" ? device::parse_namespace(element.ns())
                                                : std::optional<OmemoNamespace>();
  if (!ns) co_return base::fail("not an OMEMO <encrypted> element");
  const bool omemo2 = *ns == OmemoNamespace::Omemo2;
  const SignalStore store = this->store(*ns);
  auto protocol = session::SignalProtocol::create();
  if (!protocol) co_return std::move(protocol.error());
  auto own = co_await store.load_own_device_id();
  if (!own) co_return std::move(own.error());
  if (!*own) co_return base::fail("no own OMEMO identity to decrypt transport key with");
  const std::uint32_t own_device = **own;

  // Taken before any claim or decryption and held in this frame to the end.
  // send_pending_heartbeats tries the same kind of lock per contact and skips the heartbeat when
  // it does not get it, so the two do not work on one contact's sessions at the same time.
  auto lock = co_await tessarin_core::notify_seen::DecryptLock::acquire(peer);
  if (!lock) {
    co_return base::fail("OMEMO decrypt lock for " + peer + ": " + lock.error().to_string());
  }
  auto parsed = protocol::parse_encrypted(element);
  if (!parsed) co_return base::fail("malformed <encrypted>");
  if (parsed->payload) co_return base::fail("JET OMEMO envelope must not contain a payload");
  const auto keys = protocol::find_keys_for(element, account_, own_device);
  if (keys.empty()) {
    co_return base::fail("JET OMEMO envelope did not address our device " +
                         std::to_string(own_device));
  }

  std::optional<base::Error> last;
  // Keys are tried in turn. The first that opens ends the loop, a refused claim ends it too, and a
  // key that fails to decrypt leaves its error in last for the case that none opens.
  for (const auto& key : keys) {
    // The claim is derived from the encrypted key data, so the same ciphertext delivered twice
    // leads to the same claim.
    const std::string claim = SignalStore::decrypt_claim_key(key.data);
    auto claimed = co_await store.claim_decrypt(claim);
    if (!claimed) co_return std::move(claimed.error());
    if (!*claimed) co_return Unwrapped();
    std::move_only_function<base::Result<TransportSecret>(const secret::SecretBytes&)> decode =
        [omemo2, clear_iv = parsed->iv](const secret::SecretBytes& secret) {
          return decode_transport_secret(omemo2, secret.view(), clear_iv);
        };
    auto decrypted = co_await session::SignalProtocol::decrypt_with<TransportSecret>(
        store, omemo2, peer, parsed->sid, key.data, key.prekey, std::move(decode));
    // Releasing the claim lets a later attempt try this key again; keeping it would make that
    // attempt return empty as if the key had been opened.
    if (!decrypted) {
      (void)co_await store.release_decrypt_claim(claim);
      co_await refresh_bundle_after_prekey_use(own_device, *ns, key.prekey);
      last = std::move(decrypted.error());
      continue;
    }
    (void)co_await store.confirm_decrypt_claim(claim);
    // Runs after the claim is confirmed and returns no result, so a heartbeat that fails is logged
    // and does not cost the caller the opened secret.
    if (auto& ratchet = decrypted->first.ratchet) {
      co_await record_ratchet_heartbeat(store, peer, parsed->sid, std::move(ratchet->first),
                                        ratchet->second);
    }
    co_await refresh_bundle_after_prekey_use(own_device, *ns, key.prekey);
    co_return Unwrapped(std::move(decrypted->second));
  }
  if (last) co_return std::move(*last);
  co_return base::fail("no usable JET OMEMO key");
}

}  // namespace tessarin_crypto::omemo::manager
