#pragma once

// OmemoManager: the one object through which the rest of the system does OMEMO work for one
// account, in both versions. It keeps no protocol state: every row lives in the OMEMO tables
// behind SignalStore, every exchange with the network goes through the session's
// OmemoTransport, which the manager borrows. Callers make one for a piece of work (a send, a
// decryption, a command) and drop it afterwards; two managers of one account meet only in the
// database and in the cross-process locks.
//
// Each concern has its own source under manager/: the facade, the device-list and bundle
// fetches, recipient selection, discovery trust, session preparation and the two encryptions,
// and on the receiving side decryption, key transports, file-transfer keys, session building,
// repair and heartbeats.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_crypto/omemo/device.hpp"
#include "tessarin_crypto/omemo/manager/pubsub.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "tessarin_crypto/transport.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_data/db/push_omemo.hpp"
#include "xmpp/element.hpp"

namespace tessarin_crypto::omemo::session {
class SignalProtocol;
}
namespace tessarin_crypto::omemo::protocol {
struct ParsedSce;
}

namespace tessarin_crypto::omemo::manager {

using Bytes = std::vector<std::uint8_t>;
using device::OmemoBundle;
using device::OmemoNamespace;
using store::SignalStore;
using tessarin_core::enums::OmemoDeviceTrust;
using tessarin_core::enums::OmemoTrustMode;
using tessarin_data::db::Pool;

inline constexpr std::string_view kManagerLogTarget = "tessarin_crypto::omemo::manager";

enum class IqKind : std::uint8_t { Get, Set };

// The session's network access, borrowed by a manager for one piece of work.
class OmemoTransport {
 public:
  virtual ~OmemoTransport() = default;
  // An IQ of `kind` carrying `payload`; without a target, or with the account's own JID, it
  // goes to the account's own service. The result's payload element, none for an empty result.
  virtual rt::Task<base::Result<std::optional<xmpp::Element>>> iq(std::optional<std::string> target,
                                                                  xmpp::Element payload,
                                                                  IqKind kind) = 0;
  // Subscribes the account's bare JID to `node` at the target's bare JID.
  virtual rt::Task<base::Result<void>> subscribe(std::string target, std::string node) = 0;
  // Queues a message to `target` carrying `payload` and the storage hint.
  virtual rt::Task<base::Result<void>> message(std::string target, xmpp::Element payload) = 0;
};

// A device of a peer without a usable published bundle. It travels as a marker of the error,
// below the context that says what was wrong with the answer.
struct UnusableBundle {
  std::string jid;
  std::uint32_t device = 0;
  std::string to_string() const;
};
base::Error unusable_bundle_error(std::string jid, std::uint32_t device);

// Why a device gets no key.
struct OmissionReason {
  struct NeedsReview {};
  struct Rejected {};
  struct IdentityPending {};
  struct Bundle {};
  struct Session {
    std::string text;
  };
  struct Encryption {
    std::string text;
  };
  std::variant<NeedsReview, Rejected, IdentityPending, Bundle, Session, Encryption> value;

  std::string to_string() const;
  bool operator==(const OmissionReason& other) const { return to_string() == other.to_string(); }
};

struct OmittedDevice {
  std::string jid;
  std::uint32_t device = 0;
  OmissionReason reason;
  bool operator==(const OmittedDevice&) const = default;
};

// "jid/device: reason" for each, joined by "; ".
std::string describe_omitted(std::span<const OmittedDevice> omitted);

// Every device of the recipients was left out by the trust rules; found in an error by type.
struct NoEligibleRecipientDevices {
  std::vector<OmittedDevice> omitted;
  std::string to_string() const;
};

// The devices of one send.
struct GatheredTargets {
  std::vector<std::pair<std::string, std::uint32_t>> targets;
  std::vector<OmittedDevice> omitted;
  std::vector<std::string> fetch_failures;
  std::vector<std::string> recipients_without_devices;
  std::size_t recipient_device_count = 0;

  // Success when a recipient device was gathered, else the error that says why not.
  base::Result<void> require_recipient_devices(bool omemo2) const;
};

// The reason for a failed session preparation: Bundle when the error carries UnusableBundle.
OmissionReason omission_for(const base::Error& error);
// The bare JID of a full or bare JID text.
base::Result<std::string> normalized_bare_jid(std::string_view jid);

// An encrypted element and the devices that got no key.
struct EncryptedOutput {
  xmpp::Element element;
  std::vector<OmittedDevice> omitted;
};

// What a failed legacy decryption does for repair: nothing, mark the device for the sweep, or
// mark it and repair at once.
enum class LegacyRepairMode : std::uint8_t { Off = 0, Deferred = 1, Immediate = 2 };

// What the receiver expects in the affixes of an OMEMO 2 content envelope, taken from the
// stanza that carried it.
struct SceVerificationContext {
  std::string sender;                               // bare JID expected in <from>
  std::string recipient;                            // bare JID expected in <to>
  std::chrono::system_clock::time_point send_time;  // delay stamp, or time of receipt
  bool is_group = false;                            // a group-chat message: <to> is mandatory
  bool skip_time_check = false;

  // An encrypted publish-subscribe item: from and to the publisher, its time not compared.
  static SceVerificationContext for_pubsub_item(std::string publisher);
};

// The trust facts of the device that sent a decrypted message.
struct OmemoSenderIdentity {
  OmemoDeviceTrust trust = OmemoDeviceTrust::NeedsReview;
  std::string fingerprint;
  std::string jid;
  std::uint32_t device_id = 0;
  bool omemo2 = false;
  // This decryption recorded a new trust-notice batch for the device.
  bool new_device_notice = false;
};

struct DecryptedMessage {
  std::optional<OmemoSenderIdentity> sender;
  std::string body;       // legacy: the whole plaintext; OMEMO 2: the first body
  std::string body_lang;  // OMEMO 2 only
  std::vector<std::pair<std::string, std::string>> extra_bodies;  // (language, text)
  std::vector<xmpp::Element> payloads;
  // The envelope's time was more than 300 s away from the stanza's.
  bool sce_time_mismatch = false;
};

// The key and IV of an encrypted file transfer.
struct TransportSecret {
  transport::TransportKey key;
  transport::TransportIv iv;
};

class OmemoManager {
 public:
  // Reads the trust-mode setting once; keeps the rest as given. The transport must outlive
  // the manager.
  OmemoManager(std::string account, Pool pool, OmemoTransport& transport);

  OmemoTrustMode trust_mode() const { return trust_mode_; }
  const std::string& account() const { return account_; }
  const Pool& pool() const { return pool_; }
  OmemoTransport& transport() const { return *transport_; }

  // A new store handle for the account in the namespace.
  SignalStore store(OmemoNamespace ns) const;

  // Entries of the send paths. `encrypt` seals one body in the namespace for the recipients'
  // and the own account's eligible devices (`to` is the envelope's recipient in OMEMO 2).
  rt::Task<base::Result<EncryptedOutput>> encrypt(OmemoNamespace ns,
                                                  std::vector<std::string> recipients,
                                                  std::string to, std::string body);
  // One body in OMEMO 2.
  rt::Task<base::Result<EncryptedOutput>> encrypt_two(std::vector<std::string> recipients,
                                                      std::string to, std::string body);
  // A trust message for verified devices only, also when only own devices remain; none when
  // no device is left.
  rt::Task<base::Result<std::optional<xmpp::Element>>> encrypt_trust_payload(
      std::vector<std::string> recipients, xmpp::Element payload);

  // OMEMO 2 encryption of protected stanza children and bodies.
  rt::Task<base::Result<EncryptedOutput>> encrypt_two_with_payloads(
      std::vector<xmpp::Element> payloads, std::vector<std::string> recipients, std::string to,
      std::vector<std::pair<std::string, std::string>> bodies);
  rt::Task<base::Result<std::optional<EncryptedOutput>>> encrypt_two_with_payloads_inner(
      std::vector<xmpp::Element> payloads, std::vector<std::string> recipients, std::string to,
      std::vector<std::pair<std::string, std::string>> bodies, bool allow_without_recipients,
      bool verified_only);

  // Legacy encryption of one body, and of key material the caller has.
  rt::Task<base::Result<EncryptedOutput>> encrypt_legacy(std::vector<std::string> recipients,
                                                         std::string body);
  rt::Task<base::Result<EncryptedOutput>> wrap_legacy_material(std::vector<std::string> recipients,
                                                               std::uint32_t own_device_id,
                                                               Bytes material, Bytes iv,
                                                               std::optional<Bytes> payload);

  // Recipient devices.
  rt::Task<base::Result<GatheredTargets>> gather_targets(std::vector<std::string> recipients,
                                                         std::uint32_t own_device_id,
                                                         OmemoNamespace ns);
  void note_omitted(std::vector<OmittedDevice>& omitted, std::string_view jid, std::uint32_t device,
                    OmissionReason reason) const;

  // Trust of newly met identities.
  rt::Task<base::Result<void>> apply_discovery_trust(const SignalStore& store, std::string contact,
                                                     std::uint32_t device, Bytes identity_key);
  rt::Task<base::Result<void>> record_pending_trust_notice(const SignalStore& store,
                                                           std::string contact);

  // Device lists and bundles from the network.
  rt::Task<base::Result<std::vector<std::uint32_t>>> fetch_device_list(std::string contact,
                                                                       OmemoNamespace ns);
  rt::Task<base::Result<std::vector<std::uint32_t>>> load_device_list(std::string contact,
                                                                      OmemoNamespace ns);
  rt::Task<base::Result<OmemoBundle>> fetch_bundle(std::string contact, std::uint32_t device,
                                                   OmemoNamespace ns);

  // Sessions matching what a device publishes.
  rt::Task<base::Result<void>> prepare_current_session(const SignalStore& store,
                                                       std::string contact, std::uint32_t device,
                                                       OmemoNamespace ns);
  rt::Task<base::Result<void>> prepare_current_session_from_bundle(const SignalStore& store,
                                                                   std::string contact,
                                                                   std::uint32_t device,
                                                                   OmemoBundle bundle,
                                                                   OmemoNamespace ns, bool force);
  rt::Task<base::Result<void>> prepare_session_for_send(const SignalStore& store,
                                                        std::string contact, std::uint32_t device,
                                                        OmemoNamespace ns);
  rt::Task<base::Result<void>> reset_omemo2_sessions(std::string contact);

  // Publishing to the account's own nodes; a node whose configuration refuses the publish
  // options is brought to them and published to once more.
  rt::Task<base::Result<void>> publish_open(std::string node, std::optional<std::string> item_id,
                                            xmpp::Element payload, bool include_max_items);
  rt::Task<base::Result<void>> configure_node_open(std::string node, bool include_max_items);

  // Device lists to be told of by notification, in both versions (legacy first); never fails.
  rt::Task<void> subscribe_device_list(std::string contact);
  // The contact's active devices as stored; empty when the store cannot be read.
  rt::Task<std::vector<std::uint32_t>> known_devices(std::string contact, OmemoNamespace ns);

  // Makes sure the own device list of the namespace lists the own device, in OMEMO 2 with the
  // current label signed; publishes it (once) only when it does not. `known` is the own list
  // when the caller has it in hand.
  rt::Task<base::Result<void>> announce_own_device(OmemoNamespace ns, std::uint32_t own_device_id,
                                                   std::optional<std::vector<std::uint32_t>> known);
  // The own list as a notification brought it (`listed`, empty when it lists nothing): the
  // own device announced when the namespace has one. Failures are only logged.
  rt::Task<void> announce_missing_own_device(OmemoNamespace ns, std::vector<std::uint32_t> listed);
  // The own entry, with the current label and its signature when they can be made.
  rt::Task<device::OmemoDeviceEntry> own_device_entry(OmemoNamespace ns,
                                                      std::uint32_t own_device_id);
  // A legacy session with the peer's device and a key transport over it; true when it went.
  rt::Task<bool> nudge_sender(std::string peer, std::uint32_t device);
  // The peers the push helper queued to be told of the own device, one after another; the
  // number told. Told peers leave the queue.
  rt::Task<std::size_t> announce_queued_peers();
  rt::Task<bool> announce_queued_peer(tessarin_data::db::push_omemo::AnnouncePeer peer);
  // True when every legacy device of the peer without a session was nudged.
  rt::Task<base::Result<bool>> announce_to_peer(std::string peer);

  // The publication pass of one namespace: the own identity (made when missing), its signed
  // prekeys kept healthy, the bundle published, the device-list node opened and the own
  // device announced.
  rt::Task<base::Result<void>> publish_own_identity_ns(OmemoNamespace ns);
  // The own bundle from the stored keys (100 one-time prekeys made first when none is stored).
  rt::Task<base::Result<OmemoBundle>> bundle_from_store(std::uint32_t own_device_id,
                                                        OmemoNamespace ns);
  rt::Task<base::Result<void>> republish_bundle_from_store(std::uint32_t own_device_id,
                                                           OmemoNamespace ns);
  // After a prekey message used one of the own one-time prekeys: the bundle published again
  // from the store. Failures are only logged.
  rt::Task<void> refresh_bundle_after_prekey_use(std::uint32_t own_device_id, OmemoNamespace ns,
                                                 bool prekey_used);

  // Self-tests for diagnostics: the OMEMO 2 bundles node beside the own device and list, and
  // the own published bundle against the store with a stranger's round trip. Findings go to
  // the log; nothing changes.
  rt::Task<void> diagnose_bundles_node(std::string phase);
  rt::Task<void> diagnose_responder(OmemoNamespace ns);
  rt::Task<base::Result<void>> diagnose_responder_inner(OmemoNamespace ns);

  // Reception. `decrypt` opens one <encrypted> element addressed to the own device, at most once
  // across the application and the push helper; none when another path has it or had it.
  rt::Task<base::Result<std::optional<DecryptedMessage>>> decrypt(
      std::string sender_jid, xmpp::Element element,
      std::optional<SceVerificationContext> sce_context, LegacyRepairMode repair_mode);

  // Key material without payload: a legacy key transport that completes or confirms the
  // session with one device, and the wrapped key of a file transfer.
  rt::Task<base::Result<void>> send_legacy_key_transport(std::string peer, std::uint32_t device);
  rt::Task<base::Result<EncryptedOutput>> wrap_transport_key(std::string peer,
                                                             const transport::TransportKey& key,
                                                             const transport::TransportIv& iv,
                                                             OmemoNamespace ns);
  // None when another handler already took the envelope.
  rt::Task<base::Result<std::optional<TransportSecret>>> unwrap_transport_key(
      std::string peer, xmpp::Element element);

  // Sessions ahead of need.
  rt::Task<void> build_sessions(std::string contact, std::vector<std::uint32_t> devices,
                                OmemoNamespace ns);
  rt::Task<void> build_missing_sessions(std::string contact, OmemoNamespace ns);
  // Builds the session a legacy message arrived without; always an error for that message.
  rt::Task<base::Result<void>> legacy_session_bootstrap(std::string sender, std::uint32_t device);

  // Repairs of legacy sessions marked as failing; the number repaired.
  rt::Task<base::Result<std::size_t>> repair_pending_sessions();

  // Heartbeats: an empty OMEMO 2 message once a peer's sending chain ran 53 messages on.
  rt::Task<void> record_ratchet_heartbeat(const SignalStore& store, std::string peer,
                                          std::uint32_t device, Bytes ratchet_key,
                                          std::uint32_t counter);
  rt::Task<base::Result<void>> send_pending_heartbeat(store::PendingHeartbeat heartbeat);
  // The number sent.
  rt::Task<base::Result<std::size_t>> send_pending_heartbeats();
  rt::Task<base::Result<void>> send_omemo2_heartbeat(std::string peer, std::uint32_t device);

  // A sender identity met by a decryption: discovery trust and a notice; true when a new notice
  // batch was recorded.
  rt::Task<base::Result<bool>> discover_sender_identity(const SignalStore& store,
                                                        std::string sender, std::uint32_t device,
                                                        Bytes identity_key);
  // Tells a legacy sender that does not know the own device about it, at most once per 600 s.
  rt::Task<void> reannounce_to_sender(std::string sender, std::uint32_t device,
                                      std::uint32_t own_device);

 private:
  OmemoTrustMode trust_mode_;
  std::string account_;
  Pool pool_;
  OmemoTransport* transport_;
};

// Re-announcements of the own device to a legacy peer's device, process-wide: the Unix time
// each (account, peer, device) was last granted.
struct ReannounceGate {
  std::mutex mutex;
  std::map<std::string, std::int64_t> granted;
};
ReannounceGate& REANNOUNCED();
// Grants at most once per 600 s per peer device (and refuses while the clock stands before
// the last grant); release makes the next claim succeed at once.
bool claim_reannounce(std::string_view account, std::string_view peer, std::uint32_t device);
bool claim_reannounce(std::string_view account, std::string_view peer, std::uint32_t device,
                      std::int64_t now);
void release_reannounce(std::string_view account, std::string_view peer, std::uint32_t device);

// The key and IV of a decrypted transfer secret in the version's layout: OMEMO 2 key || IV with
// no IV in clear, legacy the key alone with the IV in clear.
base::Result<TransportSecret> decode_transport_secret(bool omemo2,
                                                      std::span<const std::uint8_t> secret,
                                                      std::span<const std::uint8_t> clear_iv);

// Opens a payload with the key material the engine decrypted (legacy: key and tag with the IV;
// OMEMO 2: key and MAC) and, for OMEMO 2, checks the envelope against the context. No payload
// gives an empty message. The result has no sender.
base::Result<DecryptedMessage> decrypt_payload(bool omemo2, std::span<const std::uint8_t> key,
                                               std::span<const std::uint8_t> iv,
                                               const std::optional<Bytes>& payload,
                                               std::optional<SceVerificationContext> sce_context);
// Whether the envelope's time lies more than 300 s from the stanza's; an error when <from> or
// <to> names another JID, or a group message has no <to>.
base::Result<bool> verify_sce_affixes(const protocol::ParsedSce& sce,
                                      const SceVerificationContext& context);

// Lower-case hexadecimal, two digits per byte, for diagnostics.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace tessarin_crypto::omemo::manager
