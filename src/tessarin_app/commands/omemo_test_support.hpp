#pragma once

// For the tests of the OMEMO device and trust commands: rows of one account's OMEMO tables,
// written straight into the test database. Identity keys are the stored form, 0x05 and 32
// bytes, told apart by their first key byte (the tag).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessarin_crypto/omemo/device.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "tessarin_session/actor/database_test_support.hpp"

namespace tessarin_app::commands::test_support {

inline constexpr const char* kOmemo2 = "urn:xmpp:omemo:2";
inline constexpr const char* kLegacy = "eu.siacs.conversations.axolotl";

inline std::vector<std::uint8_t> tagged_key(std::uint8_t tag) {
  std::vector<std::uint8_t> key(33, tag);
  key[0] = 0x05;
  return key;
}

inline std::string key_literal(std::uint8_t tag) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex = "X'05";
  for (int i = 0; i < 32; ++i) {
    hex += kHex[tag >> 4];
    hex += kHex[tag & 15];
  }
  return hex + "'";
}

inline std::string quoted_or_null(const std::optional<std::string>& text) {
  return text ? "'" + *text + "'" : "NULL";
}

// The rows of one account.
class OmemoRows {
 public:
  explicit OmemoRows(std::string account) : account_(std::move(account)) {}

  const std::string& account() const { return account_; }
  tessarin_crypto::omemo::store::SignalStore store(const char* ns) const {
    return tessarin_crypto::omemo::store::SignalStore(
        tessarin_session::actor::test_support::database(), account_, ns);
  }
  // The fingerprint the store shows for the tagged key.
  std::string fingerprint(const char* ns, std::uint8_t tag) const {
    return store(ns).identity_fingerprint(tagged_key(tag));
  }

  void device(const char* ns, const std::string& contact, std::int64_t id, bool active = true,
              std::int64_t first_seen = 0, std::int64_t last_seen = 0,
              std::optional<std::string> label = std::nullopt,
              std::optional<std::string> label_raw = std::nullopt) const {
    tessarin_session::actor::test_support::exec(
        "INSERT INTO omemo_devices (account, namespace, contact_jid, device_id, active, "
        "first_seen, last_seen, label, label_raw) VALUES ('" +
        account_ + "', '" + ns + "', '" + contact + "', " + std::to_string(id) + ", " +
        (active ? "1" : "0") + ", " + std::to_string(first_seen) + ", " +
        std::to_string(last_seen) + ", " + quoted_or_null(label) + ", " +
        quoted_or_null(label_raw) + ")");
  }
  void identity(const char* ns, const std::string& contact, std::int64_t id, std::uint8_t tag,
                const char* trust = "needs_review", const char* source = "manual") const {
    tessarin_session::actor::test_support::exec(
        "INSERT INTO omemo_identities (account, namespace, contact_jid, device_id, identity_key, "
        "trust, trust_source) VALUES ('" +
        account_ + "', '" + ns + "', '" + contact + "', " + std::to_string(id) + ", " +
        key_literal(tag) + ", '" + trust + "', '" + source + "')");
  }
  // An unapplied claim about `subject`'s tagged OMEMO 2 key.
  void pending_claim(const std::string& sender, std::int64_t sender_device,
                     const std::string& subject, std::uint8_t tag, const char* claim = "trust",
                     std::int64_t received_at = 1) const {
    tessarin_session::actor::test_support::exec(
        "INSERT INTO omemo_pending_trust_claims (account, sender_jid, sender_device_id, "
        "subject_jid, subject_namespace, identity_key, claim, received_at) VALUES ('" +
        account_ + "', '" + sender + "', " + std::to_string(sender_device) + ", '" + subject +
        "', '" + kOmemo2 + "', " + key_literal(tag) + ", '" + claim + "', " +
        std::to_string(received_at) + ")");
  }
  // The device id the account holds in the namespace, with a key pair that is no key.
  void own_device_id(const char* ns, std::int64_t id) const {
    tessarin_session::actor::test_support::exec(
        "INSERT INTO omemo_own (account, namespace, device_id, identity_key_pair, "
        "registration_id) VALUES ('" +
        account_ + "', '" + ns + "', " + std::to_string(id) + ", X'00', 1)");
  }
  // "trust/source" of a stored identity, or "" without one.
  std::string trust_of(const char* ns, const std::string& contact, std::int64_t id) const {
    return tessarin_session::actor::test_support::query_texts(
        "SELECT trust || '/' || trust_source FROM omemo_identities WHERE account = '" + account_ +
        "' AND namespace = '" + ns + "' AND contact_jid = '" + contact +
        "' AND device_id = " + std::to_string(id));
  }

 private:
  std::string account_;
};

}  // namespace tessarin_app::commands::test_support
