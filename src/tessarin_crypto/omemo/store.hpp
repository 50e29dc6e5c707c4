#pragma once

// SignalStore: the OMEMO tables of one account in one OMEMO version (namespace URI), and the
// cross-process lock that makes a load, library run and write-back atomic against the push
// helper program. The handle keeps no cache and no connection: it is cheap to make wherever it
// is needed. Every statement binds the account and the namespace; secret rows (records, the own
// identity key pair) come back as SecretBytes.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/notify_seen.hpp"
#include "tessarin_crypto/omemo/device.hpp"
#include "tessarin_crypto/secret.hpp"
#include "tessarin_data/db/pool.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace tessarin_crypto::omemo::store {

using Bytes = std::vector<std::uint8_t>;
using secret::SecretBytes;
using tessarin_core::enums::OmemoDeviceTrust;
using tessarin_core::enums::OmemoTrustMode;
using tessarin_core::enums::OmemoTrustSource;
using tessarin_data::db::Pool;

// Which bundle a session was built from.
struct SessionBundleMarker {
  Bytes identity_key;
  std::uint32_t signed_prekey_id = 0;
  Bytes signed_prekey_public;
  bool operator==(const SessionBundleMarker&) const = default;
};

struct IdentityRef {
  std::string contact_jid;
  std::uint32_t device_id = 0;
  Bytes identity_key;  // stored form; a change applies only while it is the stored key
};

struct OmemoIdentity {
  std::string contact_jid;
  std::uint32_t device_id = 0;
  Bytes identity_key;
  std::string fingerprint;
  OmemoDeviceTrust trust = OmemoDeviceTrust::NeedsReview;
  bool active = false;
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
};

struct OmemoReviewDevice {
  std::uint32_t device_id = 0;
  bool active = false;
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
  std::optional<std::string> label;
  std::optional<std::string> label_raw;  // only when there is no verified label
  std::optional<std::string> fingerprint;
  OmemoDeviceTrust trust = OmemoDeviceTrust::NeedsReview;
  OmemoTrustSource trust_source = OmemoTrustSource::Manual;
};

struct PendingClaimsBySender {
  std::string sender_jid;
  std::uint32_t sender_device_id = 0;
  std::int64_t count = 0;
  bool sender_verified = false;
};

struct PendingTrustClaim {
  std::string subject_jid;
  Bytes identity_key;
  device::OmemoNamespace subject_namespace = device::OmemoNamespace::Omemo2;
  bool trust = false;
};

struct TrustNoticeIdentity {
  std::uint32_t device_id = 0;
  Bytes identity_key;
  bool operator==(const TrustNoticeIdentity&) const = default;
};

// Where a notice is shown: a contact, or a room with the members whose devices are new.
struct TrustNoticeTarget {
  struct Contact {
    std::string jid;
  };
  struct Group {
    std::string room_jid;
    std::vector<std::string> members;
  };
  std::variant<Contact, Group> target;
};

struct TrustNoticeContent {
  std::string text;
  std::string action_label;
};

struct PendingTrustNotice {
  std::int64_t id = 0;
  std::string ns;
  std::string contact_jid;
  std::vector<TrustNoticeIdentity> identities;
  OmemoTrustMode effective_mode = OmemoTrustMode::Default;
  // The notice text for the target; `label` names the single new device in the default mode.
  TrustNoticeContent content(const TrustNoticeTarget& target,
                             std::optional<std::string_view> label) const;
};

struct PendingHeartbeat {
  std::string contact_jid;
  std::uint32_t device_id = 0;
  Bytes ratchet_key;
  std::uint32_t seen_counter = 0;
};

struct PendingSessionRepair {
  std::string contact_jid;
  std::uint32_t device_id = 0;
  bool operator==(const PendingSessionRepair&) const = default;
};

struct DeviceListDiff {
  std::vector<std::uint32_t> added;
  std::vector<std::uint32_t> kept;
  std::vector<std::uint32_t> removed;
  bool labels_changed = false;
  bool operator==(const DeviceListDiff&) const = default;
};

struct StoredDeviceList {
  std::set<std::uint32_t> active;
  std::map<std::uint32_t, std::optional<std::string>> labels;
  DeviceListDiff diff(std::span<const device::OmemoDeviceEntry> entries) const;
};

inline constexpr std::int64_t kClaimTakeoverSecs = 120;
inline constexpr std::uint32_t kHeartbeatThreshold = 53;

// "01AB00FF 10": upper-case hex in groups of 8 digits.
std::string canonical_fingerprint(std::span<const std::uint8_t> key);
// The key as the namespace publishes it: without the 0x05 type byte, and for OMEMO 2 in its
// Ed25519 form (sign bit 0); the bytes as given when the conversion fails.
Bytes published_identity_key(bool omemo2, std::span<const std::uint8_t> key);
// The 33-byte stored form (0x05 + Curve25519) of a key in either form, or none.
std::optional<Bytes> stored_identity_key(bool omemo2, std::span<const std::uint8_t> key);
std::optional<OmemoDeviceTrust> parse_device_trust_word(std::string_view word);

class SignalStore {
 public:
  // The wall clock in Unix seconds (tests give one they move by hand).
  using Clock = std::int64_t (*)();

  SignalStore(Pool pool, std::string account, std::string ns, Clock clock = nullptr);

  // The clock's reading, 0 before the epoch.
  std::int64_t now() const;

  const std::string& account() const { return account_; }
  const std::string& ns() const { return ns_; }
  bool omemo2() const { return ns_ == device::kOmemo2Ns; }
  const Pool& pool() const { return pool_; }

  // The cross-process lock of this account and namespace; waits on the blocking pool.
  rt::Task<base::Result<tessarin_core::notify_seen::OmemoStoreLock>> lock() const;

  // Own identity and key material.
  rt::Task<base::Result<std::optional<std::uint32_t>>> load_own_device_id() const;
  rt::Task<base::Result<std::optional<SecretBytes>>> load_own_identity_key_pair() const;
  rt::Task<base::Result<std::vector<std::pair<std::uint32_t, SecretBytes>>>> load_all_prekeys()
      const;
  rt::Task<base::Result<std::vector<std::pair<std::uint32_t, SecretBytes>>>>
  load_all_signed_prekeys() const;
  rt::Task<base::Result<void>> store_prekey(std::uint32_t id, const SecretBytes& record) const;
  rt::Task<base::Result<void>> store_signed_prekey(std::uint32_t id,
                                                   const SecretBytes& record) const;
  rt::Task<base::Result<void>> store_next_prekey_id(std::uint32_t next) const;
  rt::Task<base::Result<std::optional<std::pair<std::uint32_t, std::int64_t>>>>
  newest_signed_prekey() const;
  // The number of signed prekeys deleted.
  rt::Task<base::Result<std::size_t>> prune_signed_prekeys(std::int64_t cutoff) const;
  // Records rewritten with their private key clamped; the count.
  rt::Task<base::Result<std::size_t>> clamp_imported_prekey_privates() const;

  // Sessions, identities and bundle markers of other devices.
  rt::Task<base::Result<bool>> has_session(std::string contact, std::uint32_t device) const;
  rt::Task<base::Result<std::optional<SecretBytes>>> load_session(std::string contact,
                                                                  std::uint32_t device) const;
  rt::Task<base::Result<std::optional<Bytes>>> load_identity(std::string contact,
                                                             std::uint32_t device) const;
  rt::Task<base::Result<void>> store_session_bundle_marker(std::string contact,
                                                           std::uint32_t device,
                                                           SessionBundleMarker marker) const;
  rt::Task<base::Result<std::optional<SessionBundleMarker>>> load_session_bundle_marker(
      std::string contact, std::uint32_t device) const;
  rt::Task<base::Result<void>> invalidate_remote_device(std::string contact,
                                                        std::uint32_t device) const;
  // The same but the identity row stays with its trust: the device kept its identity key and
  // only its session has to be built anew.
  rt::Task<base::Result<void>> invalidate_remote_session(std::string contact,
                                                         std::uint32_t device) const;
  rt::Task<base::Result<std::optional<std::string>>> contact_for_device(std::uint32_t device) const;

  // Per-chat encryption mode (not tied to a version).
  static rt::Task<base::Result<void>> set_chat_mode(Pool pool, std::string account,
                                                    std::string chat_id, std::string mode);
  static rt::Task<base::Result<std::optional<std::string>>> get_chat_mode_opt(Pool pool,
                                                                              std::string account,
                                                                              std::string chat_id);
  static rt::Task<base::Result<std::string>> get_chat_mode(Pool pool, std::string account,
                                                           std::string chat_id);

  // Trust.
  std::string identity_fingerprint(std::span<const std::uint8_t> key) const;
  rt::Task<base::Result<std::optional<OmemoDeviceTrust>>> identity_trust(
      std::string contact, std::uint32_t device) const;
  rt::Task<base::Result<std::vector<OmemoIdentity>>> list_identities(std::string contact) const;
  rt::Task<base::Result<std::optional<OmemoIdentity>>> load_identity_with_activity(
      std::string contact, std::uint32_t device) const;
  rt::Task<base::Result<std::vector<OmemoIdentity>>> list_verified_identities() const;
  rt::Task<base::Result<std::vector<OmemoReviewDevice>>> list_review_devices(
      std::string contact) const;
  rt::Task<base::Result<bool>> has_contact_policy_state(std::string contact) const;
  rt::Task<base::Result<OmemoTrustMode>> effective_trust_mode(OmemoTrustMode global,
                                                              std::string contact) const;
  // True when exactly one row changed; a verification by the user or an own device also marks
  // the contact manually verified, in the same transaction.
  rt::Task<base::Result<bool>> set_identity_trust(IdentityRef identity, OmemoDeviceTrust trust,
                                                  OmemoTrustSource source) const;
  rt::Task<base::Result<void>> set_contact_trust_override(std::string contact,
                                                          std::optional<OmemoTrustMode> mode) const;
  rt::Task<base::Result<OmemoTrustMode>> discovery_trust(OmemoTrustMode global,
                                                         std::string contact) const;

  // Trust claims of trust messages.
  rt::Task<base::Result<void>> store_pending_trust_claim(std::string sender,
                                                         std::uint32_t sender_device,
                                                         std::string subject,
                                                         device::OmemoNamespace subject_ns,
                                                         Bytes key, bool trust) const;
  rt::Task<base::Result<std::optional<std::uint32_t>>> device_for_identity_key(std::string contact,
                                                                               Bytes key) const;
  rt::Task<base::Result<std::vector<PendingTrustClaim>>> consume_pending_trust_claims(
      std::string sender, std::uint32_t sender_device) const;
  rt::Task<base::Result<std::vector<PendingClaimsBySender>>> pending_claims_by_sender(
      std::string contact) const;

  // Trust notices.
  rt::Task<base::Result<std::optional<PendingTrustNotice>>> record_trust_notice(
      std::string contact, OmemoTrustMode mode, std::vector<TrustNoticeIdentity> identities) const;
  rt::Task<base::Result<std::vector<PendingTrustNotice>>> pending_trust_notices() const;
  rt::Task<base::Result<void>> acknowledge_trust_notice(std::int64_t id) const;

  // Decrypt claims.
  static std::string decrypt_claim_key(std::span<const std::uint8_t> bytes);
  rt::Task<base::Result<bool>> claim_decrypt(std::string key) const;
  rt::Task<base::Result<void>> confirm_decrypt_claim(std::string key) const;
  rt::Task<base::Result<void>> release_decrypt_claim(std::string key) const;
  rt::Task<base::Result<void>> prune_decrypt_claims(std::int64_t max_age_secs) const;

  // Session and ratchet health.
  rt::Task<base::Result<void>> mark_session_failure(std::string contact,
                                                    std::uint32_t device) const;
  rt::Task<base::Result<void>> clear_session_failure(std::string contact,
                                                     std::uint32_t device) const;
  rt::Task<base::Result<std::optional<std::int64_t>>> last_repair_time(std::string contact,
                                                                       std::uint32_t device) const;
  rt::Task<base::Result<void>> record_session_repair(std::string contact,
                                                     std::uint32_t device) const;
  rt::Task<base::Result<void>> record_failed_repair_fetch(std::string contact,
                                                          std::uint32_t device) const;
  rt::Task<base::Result<std::vector<PendingSessionRepair>>> pending_session_repairs(
      std::int64_t cutoff) const;
  rt::Task<base::Result<std::optional<std::int64_t>>> record_ratchet_heartbeat(
      std::string contact, std::uint32_t device, Bytes ratchet_key, std::uint32_t counter) const;
  rt::Task<base::Result<void>> mark_heartbeat_sent(std::string contact, std::uint32_t device,
                                                   Bytes ratchet_key, std::uint32_t counter) const;
  rt::Task<base::Result<std::vector<PendingHeartbeat>>> pending_ratchet_heartbeats() const;

  // Device lists.
  rt::Task<base::Result<std::vector<std::uint32_t>>> load_device_list(std::string contact) const;
  rt::Task<base::Result<std::vector<
      std::tuple<std::optional<std::string>, std::optional<std::string>, std::uint32_t>>>>
  load_device_entries(std::string contact) const;
  rt::Task<base::Result<void>> set_device_active(std::string contact, std::uint32_t device,
                                                 bool active) const;
  rt::Task<base::Result<std::vector<std::uint32_t>>> devices_without_session(
      std::string contact) const;
  rt::Task<base::Result<DeviceListDiff>> replace_device_list_with_labels(
      std::string contact, std::vector<device::OmemoDeviceEntry> entries) const;
  // The same without labels.
  rt::Task<base::Result<DeviceListDiff>> replace_device_list(
      std::string contact, std::vector<std::uint32_t> devices) const;

  // The write-back of a library run (one statement or transaction each).
  rt::Task<base::Result<void>> store_session(std::string contact, std::uint32_t device,
                                             const SecretBytes& record) const;
  rt::Task<base::Result<void>> delete_session(std::string contact, std::uint32_t device) const;
  rt::Task<base::Result<void>> store_identity(std::string contact, std::uint32_t device, Bytes key,
                                              OmemoDeviceTrust trust) const;
  rt::Task<base::Result<void>> remove_prekey(std::uint32_t id) const;

 private:
  Pool pool_;
  std::string account_;
  std::string ns_;
  Clock clock_ = nullptr;
};

// Column readers by name for the engine's row reads; a value that does not fit throws
// SQLite::Exception ("stored OMEMO <column> out of range: <value>").
std::uint32_t column_u32(SQLite::Statement& row, const char* name);
Bytes column_bytes(SQLite::Statement& row, const char* name);
SecretBytes column_secret(SQLite::Statement& row, const char* name);

// Connection-level forms of the write-back's statements, for the one transaction in which a
// library run's changes are written. They throw SQLite::Exception on failure.
namespace in_transaction {
void store_session(SQLite::Database& db, const SignalStore& store, std::string_view contact,
                   std::uint32_t device, std::span<const std::uint8_t> record);
void delete_session(SQLite::Database& db, const SignalStore& store, std::string_view contact,
                    std::uint32_t device);
// Upserts the identity (a changed key falls back to needs_review and loses its verified label)
// and applies the pending trust claims about it; true when the key is new or changed.
bool store_identity(SQLite::Database& db, const SignalStore& store, std::string_view contact,
                    std::uint32_t device, std::span<const std::uint8_t> key,
                    OmemoDeviceTrust trust);
// The published label and signature of a device whose verified label is empty.
std::optional<std::pair<std::string, std::string>> pending_label(SQLite::Database& db,
                                                                 const SignalStore& store,
                                                                 std::string_view contact,
                                                                 std::uint32_t device);
void set_label(SQLite::Database& db, const SignalStore& store, std::string_view contact,
               std::uint32_t device, std::string_view label);
void remove_prekey(SQLite::Database& db, const SignalStore& store, std::uint32_t id);
void store_prekey(SQLite::Database& db, const SignalStore& store, std::uint32_t id,
                  std::span<const std::uint8_t> record);
void store_signed_prekey(SQLite::Database& db, const SignalStore& store, std::uint32_t id,
                         std::span<const std::uint8_t> record);
void store_next_prekey_id(SQLite::Database& db, const SignalStore& store, std::uint32_t next);
bool set_identity_trust(SQLite::Database& db, const SignalStore& store, const IdentityRef& identity,
                        OmemoDeviceTrust trust, OmemoTrustSource source);
}  // namespace in_transaction

}  // namespace tessarin_crypto::omemo::store
