/*
 * Keeps an account's OMEMO state in SQLite: own keys, sessions, remote identities with their
 * trust, device lists, notices, decrypt claims and session health. A SignalStore ties a connection
 * pool to one account and namespace, and its methods are coroutines that run their SQL on the
 * pool. The functions in in_transaction work on a connection the caller has already opened a
 * transaction on, so that several writes can land together; the handle's own write methods wrap
 * them. Trust ties the parts together: a stored identity picks up claims that were waiting for it,
 * a verification marks the contact, and that mark changes the mode used for devices found later.
 * None of the methods takes the store's lock by itself.
 */
#include "tessarin_crypto/omemo/store.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <SQLiteCpp/Exception.h>

#include "base/hex.hpp"
#include "tessarin_core/i18n.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_crypto/omemo/crypto.hpp"
#include "tessarin_crypto/omemo/import.hpp"
#include "tessarin_crypto/omemo/label.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_crypto::omemo::store {

namespace {

namespace sql = tessarin_data::db::sql;
namespace enums = tessarin_core::enums;

using StoreBlob = sql::Blob;

// Keeps NULL apart from an empty string, which matters for labels: NULL means that there is none.
std::optional<std::string> column_opt_text(SQLite::Statement& row, const char* name) {
  SQLite::Column column = row.getColumn(name);
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

// An unknown word throws instead of falling back to some level, so a damaged row cannot pass for a
// trust decision.
OmemoDeviceTrust column_trust(SQLite::Statement& row, const char* name) {
  const std::string word = row.getColumn(name).getString();
  auto trust = parse_device_trust_word(word);
  if (!trust) throw SQLite::Exception("invalid OMEMO device trust value: " + word);
  return *trust;
}

std::string_view mode_word(OmemoTrustMode mode) {
  return enums::as_protocol(mode);
}

// Stops at the smallest int64 when a positive b would take the result below it, where plain signed
// subtraction would be undefined. Ordinary values go through unchanged: 100 - 300 is -200.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return a - b;
}

// The LEFT JOIN keeps identities without a device row; they read as inactive, with both times 0.
// The text ends inside the WHERE clause because the callers append a further condition or an ORDER
// BY, and it binds account, namespace and contact in that order.
constexpr const char* kIdentityWithActivity =
    "SELECT i.contact_jid, i.device_id, i.identity_key, i.trust, COALESCE(d.active, 0) AS active, "
    "COALESCE(d.first_seen, 0) AS first_seen, COALESCE(d.last_seen, 0) AS last_seen FROM "
    "omemo_identities i LEFT JOIN omemo_devices d ON d.account=i.account AND "
    "d.namespace=i.namespace AND d.contact_jid=i.contact_jid AND d.device_id=i.device_id WHERE "
    "i.account=? AND i.namespace=? AND i.contact_jid=?";

// Reads a row by column names, so a query that uses it must yield these seven names. The
// fingerprint is not stored: it is worked out from the key in the form of the store's namespace.
OmemoIdentity read_identity_row(const SignalStore& store, SQLite::Statement& row) {
  OmemoIdentity identity;
  identity.contact_jid = row.getColumn("contact_jid").getString();
  identity.device_id = column_u32(row, "device_id");
  identity.identity_key = column_bytes(row, "identity_key");
  identity.fingerprint = store.identity_fingerprint(identity.identity_key);
  identity.trust = column_trust(row, "trust");
  identity.active = row.getColumn("active").getInt64() != 0;
  identity.first_seen = row.getColumn("first_seen").getInt64();
  identity.last_seen = row.getColumn("last_seen").getInt64();
  return identity;
}

// Picks the mode in a fixed order: the contact's override, then Strict for a contact with a
// manually verified device, then the global mode. With a global default and a verified device the
// result is Strict, but an override of "default" for that contact wins over it. Both tables are
// keyed by account and contact without a namespace, so the answer holds for both protocol
// versions.
OmemoTrustMode effective_mode_in(SQLite::Database& db, const SignalStore& store,
                                 OmemoTrustMode global, std::string_view contact) {
  auto override_word = sql::first(
      db, "SELECT mode FROM omemo_contact_trust_overrides WHERE account=? AND contact_jid=?",
      [](SQLite::Statement& row) { return row.getColumn("mode").getString(); }, store.account(),
      contact);
  if (override_word) {
    // An override with an unknown word gives the global mode at once; the verified mark is not
    // looked at in that case.
    return enums::parse_protocol<OmemoTrustMode>(*override_word).value_or(global);
  }
  auto verified = sql::first(
      db,
      "SELECT manually_verified FROM omemo_contact_policy_state WHERE account=? AND contact_jid=?",
      [](SQLite::Statement& row) { return row.getColumn("manually_verified").getInt64(); },
      store.account(), contact);
  if (verified && *verified != 0) return OmemoTrustMode::Strict;
  return global;
}

}  // namespace

// SQLite stores signed 64-bit integers, so an id has to be checked before it is narrowed:
// 4294967296 throws here, where a bare cast would turn it into 0. A NULL reads as 0.
std::uint32_t column_u32(SQLite::Statement& row, const char* name) {
  const std::int64_t value = row.getColumn(name).getInt64();
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    throw SQLite::Exception(std::string("stored OMEMO ") + name +
                            " out of range: " + std::to_string(value));
  }
  return static_cast<std::uint32_t>(value);
}

// Copies the blob, because SQLite's pointer is good only until the statement moves on. For an
// empty blob the pointer is null and the size 0, which gives an empty vector.
Bytes column_bytes(SQLite::Statement& row, const char* name) {
  SQLite::Column column = row.getColumn(name);
  const auto* data = static_cast<const std::uint8_t*>(column.getBlob());
  return Bytes(data, data + column.getBytes());
}

// Copies straight from SQLite's buffer into the secret type, so that private records do not pass
// through a plain byte vector on the way.
SecretBytes column_secret(SQLite::Statement& row, const char* name) {
  SQLite::Column column = row.getColumn(name);
  return SecretBytes(static_cast<const std::uint8_t*>(column.getBlob()),
                     static_cast<std::size_t>(column.getBytes()));
}

// ---- free helpers ----

std::string canonical_fingerprint(std::span<const std::uint8_t> key) {
  // Writes upper-case hex in groups of four bytes, with a space between groups and none at the
  // ends. The bytes 05 ab 10 ff 01 give "05AB10FF 01", and a 32-byte key gives 64 digits and 7
  // spaces.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i != 0 && i % 4 == 0) out.push_back(' ');
    out.push_back(kDigits[key[i] >> 4]);
    out.push_back(kDigits[key[i] & 0xf]);
  }
  return out;
}

namespace {
// Drops the type byte only when both the length and the value fit. A bare 32-byte key that happens
// to begin with 0x05 stays whole.
std::span<const std::uint8_t> without_type_byte(std::span<const std::uint8_t> key) {
  if (key.size() == 33 && key[0] == 0x05) return key.subspan(1);
  return key;
}
}  // namespace

// Goes from the stored form to the published one. Legacy keys just lose their type byte, while
// OMEMO 2 keys are also converted from the Montgomery to the Edwards form. If that conversion
// fails, or the key does not have 32 bytes, the bare bytes come back as they are.
Bytes published_identity_key(bool omemo2, std::span<const std::uint8_t> key) {
  auto bare = without_type_byte(key);
  if (omemo2 && bare.size() == 32) {
    if (auto ed = crypto::montgomery_to_edwards(bare, false)) return Bytes(ed->begin(), ed->end());
  }
  return Bytes(bare.begin(), bare.end());
}

// The way back from published_identity_key: the type byte 0x05 followed by the Montgomery key,
// whichever version the key came from. Stored keys are compared byte by byte elsewhere, so a key
// has to pass through here before it is looked up or saved.
std::optional<Bytes> stored_identity_key(bool omemo2, std::span<const std::uint8_t> key) {
  if (key.empty()) return std::nullopt;
  // Accepts 32 bare bytes or 33 with the type byte. A key of 31 bytes, or 33 bytes starting with
  // 0x06, gives none.
  if (!(key.size() == 32 || (key.size() == 33 && key[0] == 0x05))) return std::nullopt;
  auto bare = without_type_byte(key);
  Bytes out{0x05};
  if (omemo2) {
    // A key that cannot be converted is refused here, unlike in the other direction, so no
    // unconverted key gets the stored form's type byte.
    auto mont = crypto::edwards_to_montgomery(bare);
    if (!mont) return std::nullopt;
    out.insert(out.end(), mont->begin(), mont->end());
  } else {
    out.insert(out.end(), bare.begin(), bare.end());
  }
  return out;
}

std::optional<OmemoDeviceTrust> parse_device_trust_word(std::string_view word) {
  return enums::parse_protocol<OmemoDeviceTrust>(word);
}

// Compares the published list with the active devices. Going through a set drops repeated ids and
// puts the added and kept ones in ascending order. With 1 and 2 active and a list of 2, 3, 3, the
// result is 2 kept, 3 added and 1 removed. The labels_changed mark is not touched here;
// replace_device_list_with_labels sets it.
DeviceListDiff StoredDeviceList::diff(std::span<const device::OmemoDeviceEntry> entries) const {
  std::set<std::uint32_t> listed;
  for (const auto& entry : entries) listed.insert(entry.id);
  DeviceListDiff out;
  for (auto id : listed) (active.contains(id) ? out.kept : out.added).push_back(id);
  for (auto id : active) {
    if (!listed.contains(id)) out.removed.push_back(id);
  }
  return out;
}

// Chooses the sentence by target, mode and number of devices. Strict mode says that the devices
// get no messages until verified, the other modes that they have logged in or were trusted. The
// label is used in one case only: a single new device of a contact outside strict mode.
TrustNoticeContent PendingTrustNotice::content(const TrustNoticeTarget& target,
                                               std::optional<std::string_view> label) const {
  using tessarin_core::i18n::gettext_fmt;
  const std::size_t n = identities.size();
  const std::string count = std::to_string(n);
  std::string message;
  if (const auto* contact = std::get_if<TrustNoticeTarget::Contact>(&target.target)) {
    if (effective_mode == OmemoTrustMode::Strict) {
      message =
          n == 1
              ? gettext_fmt("%1 added a new device that won't receive messages until verified.",
                            {contact->jid})
              : gettext_fmt("%1 added %2 new devices that won't receive messages until verified.",
                            {contact->jid, count});
    } else if (n == 1) {
      // Without a label the device id stands in for the name.
      std::string name = label ? std::string(*label)
                               : std::to_string(identities.empty() ? 0 : identities[0].device_id);
      message = gettext_fmt("%1 logged in to a new device (%2).", {contact->jid, name});
    } else {
      message = gettext_fmt("%1 logged in to %2 new devices.", {contact->jid, count});
    }
  } else {
    const auto& group = std::get<TrustNoticeTarget::Group>(target.target);
    std::string members;
    for (const auto& member : group.members) {
      if (!members.empty()) members += ", ";
      members += member;
    }
    // The noun and the verb go in as arguments, so one pattern serves both numbers: two devices
    // give "2 new devices across ... were automatically trusted."
    const std::string word = n == 1 ? "device" : "devices";
    if (effective_mode == OmemoTrustMode::Strict) {
      message = gettext_fmt("%1 new %2 across %3 won't receive messages until verified.",
                            {count, word, members});
    } else {
      message = gettext_fmt("%1 new %2 across %3 %4 automatically trusted.",
                            {count, word, members, n == 1 ? "was" : "were"});
    }
  }
  return {message + " " + tessarin_core::i18n::gettext_fmt("Tap to review."),
          tessarin_core::i18n::gettext_fmt("Review devices")};
}

// ---- the handle ----

SignalStore::SignalStore(Pool pool, std::string account, std::string ns, Clock clock)
    : pool_(std::move(pool)), account_(std::move(account)), ns_(std::move(ns)), clock_(clock) {}

// Uses the clock given to the constructor, or the system time when there is none. The result is
// never below 0; the decrypt claims rely on that, since they store a time with a minus sign to
// mark a claim as still open.
std::int64_t SignalStore::now() const {
  return std::max<std::int64_t>(clock_ ? clock_() : tessarin_core::time::now_unix(), 0);
}

// The lock covers one account in one namespace. The other methods do not take it, so an operation
// that loads, changes and writes back has to hold it over the whole sequence.
rt::Task<base::Result<tessarin_core::notify_seen::OmemoStoreLock>> SignalStore::lock() const {
  return tessarin_core::notify_seen::OmemoStoreLock::acquire(account_, ns_);
}

rt::Task<base::Result<std::optional<std::uint32_t>>> SignalStore::load_own_device_id() const {
  // The lambda captures by reference, here and in the methods below. That holds because the
  // coroutine waits for the pool with co_await, which keeps its frame and parameters alive until
  // the work is done. The store itself must outlive the task as well.
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::uint32_t>> {
        return sql::first(
            db, "SELECT device_id FROM omemo_own WHERE account = ? AND namespace = ?",
            [](SQLite::Statement& row) { return column_u32(row, "device_id"); }, account_, ns_);
      });
}

rt::Task<base::Result<std::optional<SecretBytes>>> SignalStore::load_own_identity_key_pair() const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<SecretBytes>> {
        // None means that the account has no identity in this namespace yet.
        return sql::first(
            db, "SELECT identity_key_pair FROM omemo_own WHERE account = ? AND namespace = ?",
            [](SQLite::Statement& row) { return column_secret(row, "identity_key_pair"); },
            account_, ns_);
      });
}

rt::Task<base::Result<std::vector<std::pair<std::uint32_t, SecretBytes>>>>
SignalStore::load_all_prekeys() const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db)
          -> base::Result<std::vector<std::pair<std::uint32_t, SecretBytes>>> {
        // Returns the rows in no particular order. An id outside the 32-bit range fails the whole
        // load, so the caller does not work with part of the keys.
        return sql::collect(
            db, "SELECT prekey_id, record FROM omemo_prekeys WHERE account = ? AND namespace = ?",
            [](SQLite::Statement& row) {
              return std::pair{column_u32(row, "prekey_id"), column_secret(row, "record")};
            },
            account_, ns_);
      });
}

rt::Task<base::Result<std::vector<std::pair<std::uint32_t, SecretBytes>>>>
SignalStore::load_all_signed_prekeys() const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db)
          -> base::Result<std::vector<std::pair<std::uint32_t, SecretBytes>>> {
        return sql::collect(
            db,
            "SELECT signed_prekey_id, record FROM omemo_signed_prekeys WHERE "
            "account = ? AND namespace = ?",
            [](SQLite::Statement& row) {
              return std::pair{column_u32(row, "signed_prekey_id"), column_secret(row, "record")};
            },
            account_, ns_);
      });
}

rt::Task<base::Result<void>> SignalStore::store_prekey(std::uint32_t id,
                                                       const SecretBytes& record) const {
  // A single statement is atomic by itself, so run() is enough. The methods that write with more
  // than one statement use transaction() instead.
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    in_transaction::store_prekey(db, *this, id, record.view());
    return base::ok();
  });
}

rt::Task<base::Result<void>> SignalStore::store_signed_prekey(std::uint32_t id,
                                                              const SecretBytes& record) const {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    in_transaction::store_signed_prekey(db, *this, id, record.view());
    return base::ok();
  });
}

rt::Task<base::Result<void>> SignalStore::store_next_prekey_id(std::uint32_t next) const {
  // Only updates: without an own row nothing is written, and the call still succeeds.
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    in_transaction::store_next_prekey_id(db, *this, next);
    return base::ok();
  });
}

rt::Task<base::Result<std::optional<std::pair<std::uint32_t, std::int64_t>>>>
SignalStore::newest_signed_prekey() const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db)
          -> base::Result<std::optional<std::pair<std::uint32_t, std::int64_t>>> {
        // Newest means the highest id, not the latest creation time. prune_signed_prekeys keeps
        // its survivor by the same measure, so the key returned here is the one that stays.
        return sql::first(
            db,
            "SELECT signed_prekey_id, created_ts FROM omemo_signed_prekeys WHERE "
            "account = ? AND namespace = ? ORDER BY signed_prekey_id DESC LIMIT 1",
            [](SQLite::Statement& row) {
              return std::pair{column_u32(row, "signed_prekey_id"),
                               row.getColumn("created_ts").getInt64()};
            },
            account_, ns_);
      });
}

// Deletes signed prekeys created before the cutoff, except the one with the highest id, and
// returns how many went. The exception keeps the account from ending up without any signed prekey
// when all are old. With ids 1, 2 and 3 all older than the cutoff, 1 and 2 go and the result is 2.
// Account and namespace are bound twice, because the inner SELECT needs them too.
rt::Task<base::Result<std::size_t>> SignalStore::prune_signed_prekeys(std::int64_t cutoff) const {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<std::size_t> {
    return static_cast<std::size_t>(
        sql::execute(db,
                     "DELETE FROM omemo_signed_prekeys WHERE account = ? AND namespace = ? AND "
                     "created_ts < ? AND signed_prekey_id <> ( SELECT MAX(signed_prekey_id) FROM "
                     "omemo_signed_prekeys WHERE account = ? AND namespace = ?)",
                     account_, ns_, cutoff, account_, ns_));
  });
}

// Rewrites stored records whose private key changes when clamped and returns how many rows it
// wrote. Each row is stored by itself, not in one big transaction, so a failure leaves the earlier
// rows rewritten; a later run finds those unchanged and goes on with the rest.
rt::Task<base::Result<std::size_t>> SignalStore::clamp_imported_prekey_privates() const {
  std::size_t rewritten = 0;
  auto prekeys = co_await load_all_prekeys();
  if (!prekeys) co_return std::move(prekeys.error());
  for (const auto& [id, record] : *prekeys) {
    auto clamped = import::clamp_record_private(record.view());
    // Skips a record that gives no clamped form as well as one that is already in it, so that only
    // real changes are written and counted.
    if (!clamped || *clamped == record) continue;
    auto stored = co_await store_prekey(id, *clamped);
    if (!stored) co_return std::move(stored.error());
    ++rewritten;
  }
  auto signed_prekeys = co_await load_all_signed_prekeys();
  if (!signed_prekeys) co_return std::move(signed_prekeys.error());
  for (const auto& [id, record] : *signed_prekeys) {
    auto clamped = import::clamp_record_private(record.view());
    if (!clamped || *clamped == record) continue;
    // The row exists already, so the upsert replaces only the record. The creation time stays, and
    // with it the age that pruning goes by.
    auto stored = co_await store_signed_prekey(id, *clamped);
    if (!stored) co_return std::move(stored.error());
    ++rewritten;
  }
  co_return rewritten;
}

rt::Task<base::Result<bool>> SignalStore::has_session(std::string contact,
                                                      std::uint32_t device) const {
  // Only the presence of a row counts; the record is loaded but not parsed.
  auto record = co_await load_session(std::move(contact), device);
  if (!record) co_return std::move(record.error());
  co_return record->has_value();
}

rt::Task<base::Result<std::optional<SecretBytes>>> SignalStore::load_session(
    std::string contact, std::uint32_t device) const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<SecretBytes>> {
        return sql::first(
            db,
            "SELECT record FROM omemo_sessions WHERE account = ? AND namespace = ? "
            "AND contact_jid = ? AND device_id = ?",
            [](SQLite::Statement& row) { return column_secret(row, "record"); }, account_, ns_,
            contact, device);
      });
}

rt::Task<base::Result<std::optional<Bytes>>> SignalStore::load_identity(
    std::string contact, std::uint32_t device) const {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<std::optional<Bytes>> {
    // The key comes back in the stored form with its type byte. published_identity_key turns it
    // into what the contact publishes.
    return sql::first(
        db,
        "SELECT identity_key FROM omemo_identities WHERE account = ? AND namespace "
        "= ? AND contact_jid = ? AND device_id = ?",
        [](SQLite::Statement& row) { return column_bytes(row, "identity_key"); }, account_, ns_,
        contact, device);
  });
}

rt::Task<base::Result<void>> SignalStore::store_session_bundle_marker(
    std::string contact, std::uint32_t device, SessionBundleMarker marker) const {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    // One marker per device: a later one replaces the identity key, the signed prekey id and the
    // signed prekey together, so a marker never mixes values from two bundles.
    sql::execute(
        db,
        "INSERT INTO omemo_session_bundles (account, namespace, contact_jid, device_id, "
        "identity_key, signed_prekey_id, signed_prekey_public) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(account, namespace, contact_jid, device_id) DO UPDATE SET "
        "identity_key = excluded.identity_key, signed_prekey_id = "
        "excluded.signed_prekey_id, signed_prekey_public = excluded.signed_prekey_public",
        account_, ns_, contact, device, StoreBlob{marker.identity_key}, marker.signed_prekey_id,
        StoreBlob{marker.signed_prekey_public});
    return base::ok();
  });
}

rt::Task<base::Result<std::optional<SessionBundleMarker>>> SignalStore::load_session_bundle_marker(
    std::string contact, std::uint32_t device) const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<SessionBundleMarker>> {
        // None when no marker was stored for the device, or when it went with an invalidated
        // session.
        return sql::first(
            db,
            "SELECT identity_key, signed_prekey_id, signed_prekey_public FROM "
            "omemo_session_bundles WHERE account = ? AND namespace = ? AND contact_jid = ? AND "
            "device_id = ?",
            [](SQLite::Statement& row) {
              return SessionBundleMarker{column_bytes(row, "identity_key"),
                                         column_u32(row, "signed_prekey_id"),
                                         column_bytes(row, "signed_prekey_public")};
            },
            account_, ns_, contact, device);
      });
}

namespace {

// The rows of one remote device, in this order: session, identity (unless kept), bundle
// marker, health (with its ratchet rows).
void delete_remote_device_rows(SQLite::Database& db, const SignalStore& store,
                               const std::string& contact, std::uint32_t device,
                               bool with_identity) {
  // Binds the same four values for each statement, so the placeholders have to come in the order
  // account, namespace, contact, device.
  auto remove = [&](const char* text) {
    sql::execute(db, text, store.account(), store.ns(), contact, device);
  };
  remove(
      "DELETE FROM omemo_sessions WHERE account = ? AND namespace = ? AND contact_jid = ? AND "
      "device_id = ?");
  // The trust decision sits in the identity row. Leaving that row in place lets a session be
  // rebuilt without losing the decision.
  if (with_identity) {
    remove(
        "DELETE FROM omemo_identities WHERE account = ? AND namespace = ? AND contact_jid = ? "
        "AND device_id = ?");
  }
  remove(
      "DELETE FROM omemo_session_bundles WHERE account = ? AND namespace = ? AND contact_jid = "
      "? AND device_id = ?");
  remove(
      "DELETE FROM omemo_session_health WHERE account = ? AND namespace = ? AND contact_jid = ? "
      "AND device_id = ?");
}

}  // namespace

// Forgets the device's identity along with its session. The trust goes too, so the next key seen
// for this device is stored as a new identity with whatever trust the caller passes then. The
// device list entry stays.
rt::Task<base::Result<void>> SignalStore::invalidate_remote_device(std::string contact,
                                                                   std::uint32_t device) const {
  co_return co_await pool_.transaction([&](SQLite::Database& db) -> base::Result<void> {
    delete_remote_device_rows(db, *this, contact, device, true);
    return base::ok();
  });
}

// Drops the session, its bundle marker and its health, but keeps the identity. A new session with
// the same key then still has the trust it had before.
rt::Task<base::Result<void>> SignalStore::invalidate_remote_session(std::string contact,
                                                                    std::uint32_t device) const {
  co_return co_await pool_.transaction([&](SQLite::Database& db) -> base::Result<void> {
    delete_remote_device_rows(db, *this, contact, device, false);
    return base::ok();
  });
}

// Finds the contact behind a bare device id. Such ids are unique only within one contact, so the
// answer is given only when exactly one contact has the device. Devices that are no longer active
// count as well.
rt::Task<base::Result<std::optional<std::string>>> SignalStore::contact_for_device(
    std::uint32_t device) const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        auto rows = sql::collect(
            db,
            "SELECT DISTINCT contact_jid FROM omemo_devices WHERE account = "
            "? AND namespace = ? AND device_id = ?",
            [](SQLite::Statement& row) { return row.getColumn("contact_jid").getString(); },
            account_, ns_, device);
        // Zero matches and several matches both give none: with two contacts sharing an id, either
        // choice would be a guess.
        if (rows.size() != 1) return std::optional<std::string>();
        return std::optional<std::string>(std::move(rows[0]));
      });
}

rt::Task<base::Result<void>> SignalStore::set_chat_mode(Pool pool, std::string account,
                                                        std::string chat_id, std::string mode) {
  // The mode belongs to the chat and has no namespace, which is why this is a static method with
  // its own pool and account. The word is stored as given, without a check.
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db,
                 "INSERT INTO chat_encryption (account, chat_id, mode) VALUES (?, ?, ?) ON "
                 "CONFLICT(account, chat_id) DO UPDATE SET mode = excluded.mode",
                 account, chat_id, mode);
    return base::ok();
  });
}

rt::Task<base::Result<std::optional<std::string>>> SignalStore::get_chat_mode_opt(
    Pool pool, std::string account, std::string chat_id) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        // None means that nobody has set a mode for the chat, which callers can tell apart from a
        // chat set to "plaintext".
        return sql::first(
            db, "SELECT mode FROM chat_encryption WHERE account = ? AND chat_id = ?",
            [](SQLite::Statement& row) { return row.getColumn("mode").getString(); }, account,
            chat_id);
      });
}

rt::Task<base::Result<std::string>> SignalStore::get_chat_mode(Pool pool, std::string account,
                                                               std::string chat_id) {
  auto mode = co_await get_chat_mode_opt(std::move(pool), std::move(account), std::move(chat_id));
  if (!mode) co_return std::move(mode.error());
  // A chat without a stored mode counts as "plaintext"; a failed read is passed on as an error and
  // does not fall back to it.
  co_return mode->value_or("plaintext");
}

// ---- trust ----

std::string SignalStore::identity_fingerprint(std::span<const std::uint8_t> key) const {
  // Shows the key in the form its namespace publishes, so that it can be compared with what the
  // other side displays. OMEMO 2 keys are converted to the Edwards form first, so one stored key
  // has different fingerprints in the two namespaces. If the conversion fails, the bare stored
  // bytes are shown.
  auto bare = without_type_byte(key);
  if (omemo2() && bare.size() == 32) {
    if (auto ed = crypto::montgomery_to_edwards(bare, false)) return canonical_fingerprint(*ed);
  }
  return canonical_fingerprint(bare);
}

rt::Task<base::Result<std::optional<OmemoDeviceTrust>>> SignalStore::identity_trust(
    std::string contact, std::uint32_t device) const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<OmemoDeviceTrust>> {
        // None means that no identity is stored for the device, which is not the same as one that
        // needs review.
        return sql::first(
            db,
            "SELECT trust FROM omemo_identities WHERE account=? AND namespace=? AND "
            "contact_jid=? AND device_id=?",
            [](SQLite::Statement& row) { return column_trust(row, "trust"); }, account_, ns_,
            contact, device);
      });
}

rt::Task<base::Result<std::vector<OmemoIdentity>>> SignalStore::list_identities(
    std::string contact) const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<OmemoIdentity>> {
        // Static, so the text is put together once and the pointer handed to the query stays good.
        // The sort uses the names of the COALESCE columns, which puts identities without a device
        // row behind the active ones.
        static const std::string text = std::string(kIdentityWithActivity) +
                                        " ORDER BY active DESC, last_seen DESC, i.device_id";
        return sql::collect(
            db, text.c_str(),
            [this](SQLite::Statement& row) { return read_identity_row(*this, row); }, account_, ns_,
            contact);
      });
}

rt::Task<base::Result<std::optional<OmemoIdentity>>> SignalStore::load_identity_with_activity(
    std::string contact, std::uint32_t device) const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<OmemoIdentity>> {
        // The extra condition adds a fourth placeholder, so the device is bound after the contact.
        static const std::string text = std::string(kIdentityWithActivity) + " AND i.device_id=?";
        return sql::first(
            db, text.c_str(),
            [this](SQLite::Statement& row) { return read_identity_row(*this, row); }, account_, ns_,
            contact, device);
      });
}

rt::Task<base::Result<std::vector<OmemoIdentity>>> SignalStore::list_verified_identities() const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<OmemoIdentity>> {
        // An inner join, unlike the shared query: an identity without a device row is not active
        // and must not appear. For the same reason the device columns need no default here.
        return sql::collect(
            db,
            "SELECT i.contact_jid, i.device_id, i.identity_key, i.trust, d.active, d.first_seen, "
            "d.last_seen FROM omemo_identities i JOIN omemo_devices d ON d.account=i.account AND "
            "d.namespace=i.namespace AND d.contact_jid=i.contact_jid AND d.device_id=i.device_id "
            "WHERE i.account=? AND i.namespace=? AND i.trust='verified' AND d.active=1 ORDER BY "
            "i.contact_jid, i.device_id",
            [this](SQLite::Statement& row) { return read_identity_row(*this, row); }, account_,
            ns_);
      });
}

rt::Task<base::Result<std::vector<OmemoReviewDevice>>> SignalStore::list_review_devices(
    std::string contact) const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<OmemoReviewDevice>> {
        // Starts from the union of both tables, so it shows devices that have been listed but have
        // no key yet as well as keys whose device is not listed. Account, namespace and contact
        // are bound four times: once for each half of the union and once for each join.
        return sql::collect(
            db,
            "SELECT ids.device_id,\n       COALESCE(d.active, 0) AS active,\n       "
            "COALESCE(d.first_seen, 0) AS first_seen,\n       COALESCE(d.last_seen, 0) AS "
            "last_seen,\n       d.label, d.label_raw,\n       i.identity_key, i.trust, "
            "i.trust_source\n FROM (SELECT device_id FROM omemo_devices\n       WHERE account=? "
            "AND namespace=? AND contact_jid=?\n       UNION\n       SELECT device_id FROM "
            "omemo_identities\n       WHERE account=? AND namespace=? AND contact_jid=?) ids\n "
            "LEFT JOIN omemo_devices d ON d.account=? AND d.namespace=? AND d.contact_jid=?\n      "
            " AND d.device_id=ids.device_id\n LEFT JOIN omemo_identities i ON i.account=? AND "
            "i.namespace=? AND i.contact_jid=?\n       AND i.device_id=ids.device_id\n ORDER BY "
            "active DESC, last_seen DESC, ids.device_id",
            [this](SQLite::Statement& row) {
              OmemoReviewDevice device;
              device.device_id = column_u32(row, "device_id");
              device.active = row.getColumn("active").getInt64() != 0;
              device.first_seen = row.getColumn("first_seen").getInt64();
              device.last_seen = row.getColumn("last_seen").getInt64();
              device.label = column_opt_text(row, "label");
              // The raw label is passed on only when there is no checked one, so whoever shows it
              // can tell that its signature has not been confirmed.
              if (!device.label) device.label_raw = column_opt_text(row, "label_raw");
              // A device without an identity keeps the default fingerprint, trust and source.
              // Reading the trust column there would throw, because NULL is not a valid trust
              // word.
              if (!row.getColumn("identity_key").isNull()) {
                device.fingerprint = identity_fingerprint(column_bytes(row, "identity_key"));
                device.trust = column_trust(row, "trust");
                // A source that cannot be parsed counts as Manual. The trust one line up is
                // stricter and throws.
                device.trust_source = enums::parse_protocol<OmemoTrustSource>(
                                          row.getColumn("trust_source").getString())
                                          .value_or(OmemoTrustSource::Manual);
              }
              return device;
            },
            account_, ns_, contact, account_, ns_, contact, account_, ns_, contact, account_, ns_,
            contact);
      });
}

rt::Task<base::Result<bool>> SignalStore::has_contact_policy_state(std::string contact) const {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<bool> {
    // Only asks whether a row exists. Both discovery_trust and a verification in
    // set_identity_trust can create it.
    return sql::first(
               db, "SELECT 1 FROM omemo_contact_policy_state WHERE account=? AND contact_jid=?",
               [](SQLite::Statement&) { return true; }, account_, contact)
        .has_value();
  });
}

rt::Task<base::Result<OmemoTrustMode>> SignalStore::effective_trust_mode(
    OmemoTrustMode global, std::string contact) const {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<OmemoTrustMode> {
    // Reads the override and the verified mark on one connection; nothing is recorded.
    // discovery_trust is the variant that also remembers the result.
    return effective_mode_in(db, *this, global, contact);
  });
}

rt::Task<base::Result<bool>> SignalStore::set_identity_trust(IdentityRef identity,
                                                             OmemoDeviceTrust trust,
                                                             OmemoTrustSource source) const {
  // One transaction: the trust and the contact's manually-verified mark land together or not
  // at all.
  co_return co_await pool_.transaction([&](SQLite::Database& db) -> base::Result<bool> {
    // False when the device no longer has the key that the decision was made for; nothing is
    // changed then.
    return in_transaction::set_identity_trust(db, *this, identity, trust, source);
  });
}

rt::Task<base::Result<void>> SignalStore::set_contact_trust_override(
    std::string contact, std::optional<OmemoTrustMode> mode) const {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    // Without a mode the override is deleted, not set to some default. The contact then goes back
    // to the verified mark and the global mode.
    if (mode) {
      sql::execute(db,
                   "INSERT INTO omemo_contact_trust_overrides (account, contact_jid, mode) VALUES "
                   "(?, ?, ?) ON CONFLICT(account, contact_jid) DO UPDATE SET mode=excluded.mode",
                   account_, contact, mode_word(*mode));
    } else {
      sql::execute(db,
                   "DELETE FROM omemo_contact_trust_overrides WHERE account=? AND contact_jid=?",
                   account_, contact);
    }
    return base::ok();
  });
}

// Gives the mode for newly found devices and remembers it for the contact. When the contact goes
// from another mode to strict, its active devices that were still waiting are accepted as the
// baseline, so that strictness applies to devices that come later. The promotion has no namespace
// condition, because the mode holds for the contact in both.
rt::Task<base::Result<OmemoTrustMode>> SignalStore::discovery_trust(OmemoTrustMode global,
                                                                    std::string contact) const {
  auto mode = co_await effective_trust_mode(global, contact);
  if (!mode) co_return std::move(mode.error());
  const OmemoTrustMode effective = *mode;
  co_return co_await pool_.transaction([&](SQLite::Database& db) -> base::Result<OmemoTrustMode> {
    if (effective == OmemoTrustMode::Strict) {
      auto last = sql::first(
          db,
          "SELECT last_effective_mode FROM omemo_contact_policy_state WHERE "
          "account=? AND contact_jid=?",
          [](SQLite::Statement& row) { return row.getColumn("last_effective_mode").getString(); },
          account_, contact);
      // Without an earlier record there is no change of mode to act on: a contact that is strict
      // from the first call gets no automatic baseline. A recorded "strict" means that the
      // baseline was set before.
      if (last && *last != "strict") {
        // The devices the contact has when strictness begins are the baseline. A verified or
        // rejected identity keeps its decision: the promotion only lifts reviews.
        sql::execute(
            db,
            "UPDATE omemo_identities SET trust='automatically_trusted' WHERE account=? AND "
            "contact_jid=? AND trust NOT IN ('rejected','verified') AND EXISTS (SELECT 1 "
            "FROM omemo_devices d WHERE d.account=omemo_identities.account AND "
            "d.namespace=omemo_identities.namespace AND "
            "d.contact_jid=omemo_identities.contact_jid AND "
            "d.device_id=omemo_identities.device_id AND d.active=1)",
            account_, contact);
      }
    }
    // Must come after the read above. Written first, it would hide the earlier mode and the
    // promotion would never run.
    sql::execute(
        db,
        "INSERT INTO omemo_contact_policy_state (account, contact_jid, last_effective_mode) "
        "VALUES (?, ?, ?) ON CONFLICT(account, contact_jid) DO UPDATE SET "
        "last_effective_mode=excluded.last_effective_mode",
        account_, contact, mode_word(effective));
    return effective;
  });
}

rt::Task<base::Result<void>> SignalStore::store_pending_trust_claim(
    std::string sender, std::uint32_t sender_device, std::string subject,
    device::OmemoNamespace subject_ns, Bytes key, bool trust) const {
  // Keeps a claim about a key that is not known yet. store_identity looks these rows up by the
  // exact key bytes, so the key has to be in the stored form. On a conflict with a waiting claim
  // the earlier row stays, with its time of receipt.
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db,
                 "INSERT INTO omemo_pending_trust_claims (account, sender_jid, sender_device_id, "
                 "subject_jid, subject_namespace, identity_key, claim, received_at) VALUES (?, ?, "
                 "?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                 account_, sender, sender_device, subject, device::namespace_uri(subject_ns),
                 StoreBlob{key}, std::string_view(trust ? "trust" : "distrust"), now());
    return base::ok();
  });
}

rt::Task<base::Result<std::optional<std::uint32_t>>> SignalStore::device_for_identity_key(
    std::string contact, Bytes key) const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::uint32_t>> {
        // Compares the whole blob, so the key must carry its type byte as stored; a published
        // OMEMO 2 key would find nothing.
        return sql::first(
            db,
            "SELECT device_id FROM omemo_identities WHERE account=? AND "
            "namespace=? AND contact_jid=? AND identity_key=?",
            [](SQLite::Statement& row) { return column_u32(row, "device_id"); }, account_, ns_,
            contact, StoreBlob{key});
      });
}

rt::Task<base::Result<std::vector<PendingTrustClaim>>> SignalStore::consume_pending_trust_claims(
    std::string sender, std::uint32_t sender_device) const {
  // Holds the namespace and the claim as text, so that they are parsed after the transaction and
  // not while the rows are being read.
  struct RawClaim {
    std::string subject;
    Bytes key;
    std::string ns;
    std::string claim;
  };
  auto raw =
      co_await pool_.transaction([&](SQLite::Database& db) -> base::Result<std::vector<RawClaim>> {
        // Reads and deletes in one transaction, so a claim is handed out once and one that arrives
        // in between is not deleted unread. The order by time of receipt lets a caller apply the
        // claims in the order they were made.
        auto rows = sql::collect(
            db,
            "SELECT subject_jid, identity_key, subject_namespace, claim FROM "
            "omemo_pending_trust_claims WHERE account=? AND sender_jid=? AND sender_device_id=? "
            "ORDER BY received_at",
            [](SQLite::Statement& row) {
              return RawClaim{row.getColumn("subject_jid").getString(),
                              column_bytes(row, "identity_key"),
                              row.getColumn("subject_namespace").getString(),
                              row.getColumn("claim").getString()};
            },
            account_, sender, sender_device);
        sql::execute(db,
                     "DELETE FROM omemo_pending_trust_claims WHERE account=? AND sender_jid=? AND "
                     "sender_device_id=?",
                     account_, sender, sender_device);
        return rows;
      });
  if (!raw) co_return std::move(raw.error());
  std::vector<PendingTrustClaim> claims;
  for (auto& row : *raw) {
    auto ns = device::parse_namespace(row.ns);
    if (!ns) co_return base::fail("invalid OMEMO namespace value: " + row.ns);
    // Only the word "trust" counts as trust; any other text is taken as distrust.
    claims.push_back({std::move(row.subject), std::move(row.key), *ns, row.claim == "trust"});
  }
  co_return claims;
}

rt::Task<base::Result<std::vector<PendingClaimsBySender>>> SignalStore::pending_claims_by_sender(
    std::string contact) const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<PendingClaimsBySender>> {
        // Counts the claims waiting about one contact, grouped by the device that sent them. The
        // sender's identity is looked up in the OMEMO 2 namespace whatever namespace this store
        // has. A sender without a stored identity is kept by the LEFT JOIN and reads as not
        // verified.
        return sql::collect(
            db,
            "SELECT p.sender_jid, p.sender_device_id, COUNT(*) AS count, MAX(CASE WHEN "
            "i.trust='verified' THEN 1 ELSE 0 END) AS sender_verified FROM "
            "omemo_pending_trust_claims p LEFT JOIN omemo_identities i ON i.account=p.account AND "
            "i.namespace=? AND i.contact_jid=p.sender_jid AND i.device_id=p.sender_device_id "
            "WHERE p.account=? AND p.subject_jid=? GROUP BY p.sender_jid, p.sender_device_id "
            "ORDER BY p.sender_jid, p.sender_device_id",
            [](SQLite::Statement& row) {
              return PendingClaimsBySender{row.getColumn("sender_jid").getString(),
                                           column_u32(row, "sender_device_id"),
                                           row.getColumn("count").getInt64(),
                                           row.getColumn("sender_verified").getInt64() != 0};
            },
            device::kOmemo2Ns, account_, contact);
      });
}

// Records which new identities the user is to be told about and returns a notice with only those
// not recorded before. With two identities, one of them already in an earlier batch, the notice
// holds the other one. None means that there is nothing new to tell.
rt::Task<base::Result<std::optional<PendingTrustNotice>>> SignalStore::record_trust_notice(
    std::string contact, OmemoTrustMode mode, std::vector<TrustNoticeIdentity> identities) const {
  co_return co_await pool_.transaction(
      [&](SQLite::Database& db) -> base::Result<std::optional<PendingTrustNotice>> {
        sql::execute(db,
                     "INSERT INTO omemo_trust_notice_batches (account, namespace, contact_jid, "
                     "effective_mode, created_at) VALUES (?, ?, ?, ?, ?)",
                     account_, ns_, contact, mode_word(mode), now());
        // Has to be read before the next insert on this connection, which would change it. The
        // identity rows below refer to the batch by this id.
        const std::int64_t batch = db.getLastInsertRowid();
        PendingTrustNotice notice{batch, ns_, contact, {}, mode};
        for (const auto& identity : identities) {
          const int inserted = sql::execute(
              db,
              "INSERT INTO omemo_trust_notice_identities (account, namespace, contact_jid, "
              "device_id, identity_key, batch_id) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO "
              "NOTHING",
              account_, ns_, contact, identity.device_id, StoreBlob{identity.identity_key}, batch);
          // One changed row means that the identity was new; a conflict changes none and keeps the
          // device with its earlier batch.
          if (inserted == 1) notice.identities.push_back(identity);
        }
        // Takes back the batch made above when no identity went into it, which also covers an
        // empty input list. Otherwise a batch without devices would stay behind.
        if (notice.identities.empty()) {
          sql::execute(db, "DELETE FROM omemo_trust_notice_batches WHERE id = ?", batch);
          return std::optional<PendingTrustNotice>();
        }
        return std::optional<PendingTrustNotice>(std::move(notice));
      });
}

rt::Task<base::Result<std::vector<PendingTrustNotice>>> SignalStore::pending_trust_notices() const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<PendingTrustNotice>> {
        std::vector<PendingTrustNotice> notices;
        // Each joined row holds one device with its batch repeated, and the loop folds them back
        // into notices. That works only because the rows are ordered by batch id: rows for batches
        // 7, 7 and 9 give two notices, the first with two devices.
        sql::Prepared query(
            db,
            "SELECT b.id, b.contact_jid, b.effective_mode, i.device_id, i.identity_key FROM "
            "omemo_trust_notice_batches b JOIN omemo_trust_notice_identities i ON i.batch_id = "
            "b.id WHERE b.account = ? AND b.namespace = ? AND b.acknowledged_at IS NULL ORDER BY "
            "b.id, i.device_id");
        sql::bind(*query, account_, ns_);
        while (query->executeStep()) {
          const std::int64_t id = query->getColumn("id").getInt64();
          // A new id starts the next notice; comparing with the last one is enough because of the
          // ordering.
          if (notices.empty() || notices.back().id != id) {
            notices.push_back({id,
                               ns_,
                               query->getColumn("contact_jid").getString(),
                               {},
                               enums::parse_protocol<OmemoTrustMode>(
                                   query->getColumn("effective_mode").getString())
                                   .value_or(OmemoTrustMode::Default)});
          }
          notices.back().identities.push_back(
              {column_u32(*query, "device_id"), column_bytes(*query, "identity_key")});
        }
        return notices;
      });
}

rt::Task<base::Result<void>> SignalStore::acknowledge_trust_notice(std::int64_t id) const {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    // Only the first acknowledgement sets the time. The batch and its identities stay in the
    // tables, and that keeps record_trust_notice from announcing the same devices again.
    sql::execute(db,
                 "UPDATE omemo_trust_notice_batches SET acknowledged_at = ? WHERE id = ? AND "
                 "account = ? AND namespace = ? AND acknowledged_at IS NULL",
                 now(), id, account_, ns_);
    return base::ok();
  });
}

// ---- decrypt claims and health ----

std::string SignalStore::decrypt_claim_key(std::span<const std::uint8_t> bytes) {
  // Hashing gives a key of fixed length, 32 bytes or 64 hex digits, whatever the size of the
  // input, and equal bytes always give the same key.
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  return base::hex::encode(digest);
}

rt::Task<base::Result<bool>> SignalStore::claim_decrypt(std::string key) const {
  // Read once, so that the stored time and the takeover limit come from the same moment.
  const std::int64_t now_secs = now();
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<bool> {
    // The sign of created_ts holds the state: negative while a claim is open, positive once it is
    // confirmed. An insert wins the claim, and an open one can be taken over when it is old
    // enough. Suppose kClaimTakeoverSecs were 60: a claim made at 1000 is stored as -1000. At 1050
    // the limit is -990, so the claim holds; at 1100 the limit is -1040, so it is taken over. One
    // changed row means that the caller has the claim.
    return sql::execute(
               db,
               "INSERT INTO omemo_decrypt_claims (account, namespace, msg_key, created_ts) "
               "VALUES (?, ?, ?, ?) ON CONFLICT(account, namespace, msg_key) DO UPDATE SET "
               "created_ts = excluded.created_ts WHERE omemo_decrypt_claims.created_ts < 0 "
               "AND omemo_decrypt_claims.created_ts > ?",
               account_, ns_, key, -now_secs, -saturating_sub(now_secs, kClaimTakeoverSecs)) == 1;
  });
}

rt::Task<base::Result<void>> SignalStore::confirm_decrypt_claim(std::string key) const {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    // Turns the open claim into a lasting one by storing a positive time. The takeover condition
    // asks for a negative one, so the message cannot be claimed again until the row is pruned.
    sql::execute(
        db,
        "UPDATE omemo_decrypt_claims SET created_ts = ? WHERE account = ? AND namespace = ? "
        "AND msg_key = ?",
        now(), account_, ns_, key);
    return base::ok();
  });
}

rt::Task<base::Result<void>> SignalStore::release_decrypt_claim(std::string key) const {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    // Removes the claim altogether, so the next attempt gets it at once and need not wait for the
    // takeover time.
    sql::execute(
        db, "DELETE FROM omemo_decrypt_claims WHERE account = ? AND namespace = ? AND msg_key = ?",
        account_, ns_, key);
    return base::ok();
  });
}

rt::Task<base::Result<void>> SignalStore::prune_decrypt_claims(std::int64_t max_age_secs) const {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    // Compares without the sign, so open and confirmed claims age alike. If the allowed age is
    // greater than the current time, the limit is negative and nothing is deleted.
    sql::execute(db,
                 "DELETE FROM omemo_decrypt_claims WHERE account = ? AND namespace = ? AND "
                 "abs(created_ts) < ?",
                 account_, ns_, saturating_sub(now(), max_age_secs));
    return base::ok();
  });
}

rt::Task<base::Result<void>> SignalStore::mark_session_failure(std::string contact,
                                                               std::uint32_t device) const {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    // The count works as a mark and stays at 1 however often this is called. For an existing row
    // the time of the last repair is kept; a new row starts with 0, meaning that there was none.
    sql::execute(db,
                 "INSERT INTO omemo_session_health (account, namespace, contact_jid, device_id, "
                 "failure_count, last_repair_ts) VALUES (?, ?, ?, ?, 1, 0) ON CONFLICT (account, "
                 "namespace, contact_jid, device_id) DO UPDATE SET failure_count = 1",
                 account_, ns_, contact, device);
    return base::ok();
  });
}

rt::Task<base::Result<void>> SignalStore::clear_session_failure(std::string contact,
                                                                std::uint32_t device) const {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    // Only updates, so a device without a health row does not get one. The time of the last repair
    // stays, since later repairs are ordered by it.
    sql::execute(
        db,
        "UPDATE omemo_session_health SET failure_count = 0 WHERE account = ? AND namespace "
        "= ? AND contact_jid = ? AND device_id = ?",
        account_, ns_, contact, device);
    return base::ok();
  });
}

rt::Task<base::Result<std::optional<std::int64_t>>> SignalStore::last_repair_time(
    std::string contact, std::uint32_t device) const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::int64_t>> {
        // None means that there is no health row; 0 means that there is one but no repair has been
        // recorded. A caller that measures the time since the last repair has to allow for both.
        return sql::first(
            db,
            "SELECT last_repair_ts FROM omemo_session_health WHERE account = ? AND namespace = ? "
            "AND contact_jid = ? AND device_id = ?",
            [](SQLite::Statement& row) { return row.getColumn("last_repair_ts").getInt64(); },
            account_, ns_, contact, device);
      });
}

rt::Task<base::Result<void>> SignalStore::record_session_repair(std::string contact,
                                                                std::uint32_t device) const {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    // A repair settles everything at once: the failure mark and the time of a failed fetch go back
    // to 0, and the time of the repair is set. The device then drops out of
    // pending_session_repairs until it fails again.
    sql::execute(
        db,
        "INSERT INTO omemo_session_health (account, namespace, contact_jid, device_id, "
        "failure_count, last_repair_ts, last_failed_fetch_ts) VALUES (?, ?, ?, ?, 0, ?, 0) "
        "ON CONFLICT (account, namespace, contact_jid, device_id) DO UPDATE SET "
        "failure_count = 0, last_repair_ts = excluded.last_repair_ts, "
        "last_failed_fetch_ts = 0",
        account_, ns_, contact, device, now());
    return base::ok();
  });
}

rt::Task<base::Result<void>> SignalStore::record_failed_repair_fetch(std::string contact,
                                                                     std::uint32_t device) const {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    // Leaves the device marked as failed, so the repair is tried again, and notes when the fetch
    // went wrong so that the next try can wait. The time of the last repair is not touched,
    // because no repair took place.
    sql::execute(
        db,
        "INSERT INTO omemo_session_health (account, namespace, contact_jid, device_id, "
        "failure_count, last_repair_ts, last_failed_fetch_ts) VALUES (?, ?, ?, ?, 1, 0, ?) "
        "ON CONFLICT (account, namespace, contact_jid, device_id) DO UPDATE SET "
        "failure_count = 1, last_failed_fetch_ts = excluded.last_failed_fetch_ts",
        account_, ns_, contact, device, now());
    return base::ok();
  });
}

rt::Task<base::Result<std::vector<PendingSessionRepair>>> SignalStore::pending_session_repairs(
    std::int64_t cutoff) const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<PendingSessionRepair>> {
        // Lists marked devices, leaving out those whose last fetch failed after the cutoff. With a
        // cutoff of 1000, a failure at 900 is due again, one at 1100 has to wait, and 0 means that
        // no fetch failed. Devices that were never repaired or were repaired longest ago come
        // first, so the limit of 16 per call does not keep favouring the same recent ones.
        return sql::collect(
            db,
            "SELECT contact_jid, device_id FROM omemo_session_health WHERE account = ? AND "
            "namespace = ? AND failure_count > 0 AND (last_failed_fetch_ts = 0 OR "
            "last_failed_fetch_ts <= ?) ORDER BY last_repair_ts, contact_jid, device_id LIMIT 16",
            [](SQLite::Statement& row) {
              return PendingSessionRepair{row.getColumn("contact_jid").getString(),
                                          column_u32(row, "device_id")};
            },
            account_, ns_, cutoff);
      });
}

rt::Task<base::Result<std::optional<std::int64_t>>> SignalStore::record_ratchet_heartbeat(
    std::string contact, std::uint32_t device, Bytes ratchet_key, std::uint32_t counter) const {
  // Below the threshold no heartbeat can be due, so most short chains never cause a write.
  if (counter < kHeartbeatThreshold) co_return std::optional<std::int64_t>();
  co_return co_await pool_.transaction(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::int64_t>> {
        // The ratchet rows hang on the health row and go when it is deleted, so it has to exist
        // first. An existing row is left as it is; this must not reset a failure mark.
        sql::execute(
            db,
            "INSERT INTO omemo_session_health (account, namespace, contact_jid, device_id) "
            "VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING",
            account_, ns_, contact, device);
        // Keeps the highest counter seen for this ratchet key. Messages may arrive out of order,
        // so after 60 a late 55 leaves it at 60. RETURNING gives the counter of the last heartbeat
        // sent from the same statement, both for a new row and an updated one; it is negative when
        // none was sent.
        return sql::first(
            db,
            "INSERT INTO omemo_ratchet_health (account, namespace, contact_jid, device_id, "
            "ratchet_key, seen_counter) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (account, "
            "namespace, contact_jid, device_id, ratchet_key) DO UPDATE SET seen_counter = "
            "MAX(omemo_ratchet_health.seen_counter, excluded.seen_counter) RETURNING sent_counter",
            [](SQLite::Statement& row) { return row.getColumn("sent_counter").getInt64(); },
            account_, ns_, contact, device, StoreBlob{ratchet_key}, counter);
      });
}

rt::Task<base::Result<void>> SignalStore::mark_heartbeat_sent(std::string contact,
                                                              std::uint32_t device,
                                                              Bytes ratchet_key,
                                                              std::uint32_t counter) const {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    // The last condition lets the counter only rise, so a late call with a lower value changes
    // nothing. That is why the counter is bound twice.
    sql::execute(
        db,
        "UPDATE omemo_ratchet_health SET sent_counter = ? WHERE account = ? AND namespace = "
        "? AND contact_jid = ? AND device_id = ? AND ratchet_key = ? AND sent_counter < ?",
        counter, account_, ns_, contact, device, StoreBlob{ratchet_key}, counter);
    return base::ok();
  });
}

rt::Task<base::Result<std::vector<PendingHeartbeat>>> SignalStore::pending_ratchet_heartbeats()
    const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<PendingHeartbeat>> {
        // A heartbeat is due when the chain has reached the threshold and either none was sent for
        // this key or at least a threshold's worth of messages came since. If the threshold were
        // 50: seen 60 and sent 20 is 40 apart and not due, seen 70 is. Both uses of the threshold
        // are bound separately.
        return sql::collect(
            db,
            "SELECT contact_jid, device_id, ratchet_key, seen_counter FROM omemo_ratchet_health "
            "WHERE account = ? AND namespace = ? AND seen_counter >= ? AND (sent_counter < 0 OR "
            "seen_counter - sent_counter >= ?)",
            [](SQLite::Statement& row) {
              Bytes key = column_bytes(row, "ratchet_key");
              // A ratchet key always has 32 bytes, so another length means a damaged row. Throwing
              // fails the whole query, and no heartbeat is sent on such a key.
              if (key.size() != 32) {
                throw SQLite::Exception("stored OMEMO ratchet key has " +
                                        std::to_string(key.size()) + " bytes");
              }
              return PendingHeartbeat{row.getColumn("contact_jid").getString(),
                                      column_u32(row, "device_id"), std::move(key),
                                      column_u32(row, "seen_counter")};
            },
            account_, ns_, kHeartbeatThreshold, kHeartbeatThreshold);
      });
}

// ---- device lists ----

rt::Task<base::Result<std::vector<std::uint32_t>>> SignalStore::load_device_list(
    std::string contact) const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<std::uint32_t>> {
        // Active devices only; those that dropped off the list keep their rows but do not appear
        // here.
        return sql::collect(
            db,
            "SELECT device_id FROM omemo_devices WHERE account = ? AND namespace "
            "= ? AND contact_jid = ? AND active = 1",
            [](SQLite::Statement& row) { return column_u32(row, "device_id"); }, account_, ns_,
            contact);
      });
}

rt::Task<base::Result<
    std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::uint32_t>>>>
SignalStore::load_device_entries(std::string contact) const {
  using Entry = std::tuple<std::optional<std::string>, std::optional<std::string>, std::uint32_t>;
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<std::vector<Entry>> {
    // Returns the label as published with its signature, not the checked one, so that the entries
    // can be published or checked again. The tuple puts the label first, then the signature and
    // the id last.
    return sql::collect(
        db,
        "SELECT device_id, label_raw, label_sig FROM omemo_devices WHERE account "
        "= ? AND namespace = ? AND contact_jid = ? AND active = 1",
        [](SQLite::Statement& row) {
          return Entry{column_opt_text(row, "label_raw"), column_opt_text(row, "label_sig"),
                       column_u32(row, "device_id")};
        },
        account_, ns_, contact);
  });
}

rt::Task<base::Result<void>> SignalStore::set_device_active(std::string contact,
                                                            std::uint32_t device,
                                                            bool active) const {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    // Changes a known device only. An id without a row is ignored, and neither the times nor the
    // labels are touched.
    sql::execute(db,
                 "UPDATE omemo_devices SET active = ? WHERE account = ? AND namespace = ? AND "
                 "contact_jid = ? AND device_id = ?",
                 active, account_, ns_, contact, device);
    return base::ok();
  });
}

rt::Task<base::Result<std::vector<std::uint32_t>>> SignalStore::devices_without_session(
    std::string contact) const {
  co_return co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<std::uint32_t>> {
        // Keeps the active devices for which the join finds no session; a real session row cannot
        // have a NULL device id, so the last condition picks exactly the gaps.
        return sql::collect(
            db,
            "SELECT d.device_id FROM omemo_devices d LEFT JOIN omemo_sessions s ON s.account = "
            "d.account AND s.namespace = d.namespace AND s.contact_jid = d.contact_jid AND "
            "s.device_id = d.device_id WHERE d.account = ? AND d.namespace = ? AND d.contact_jid "
            "= ? AND d.active = 1 AND s.device_id IS NULL",
            [](SQLite::Statement& row) { return column_u32(row, "device_id"); }, account_, ns_,
            contact);
      });
}

namespace {

// "... WHERE account = ? AND namespace = ? AND contact_jid = ?" and, for a non-empty list,
// " AND device_id NOT IN (?, ?, ...)"; every value bound.
void run_dropped_statement(SQLite::Database& db, std::string text, const SignalStore& store,
                           std::string_view contact,
                           std::span<const device::OmemoDeviceEntry> entries) {
  // The text has to end with "account = ", as the first placeholder is added straight behind it.
  text += "?";
  text += " AND namespace = ?";
  text += " AND contact_jid = ?";
  // SQL has no valid form for an empty list in most dialects, and here none is needed: without the
  // condition the statement covers all devices of the contact, which is right when the whole list
  // is gone.
  if (!entries.empty()) {
    text += " AND device_id NOT IN (";
    for (std::size_t i = 0; i < entries.size(); ++i) text += i == 0 ? "?" : ", ?";
    text += ")";
  }
  SQLite::Statement statement(db, text);
  sql::bind(statement, store.account(), store.ns(), contact);
  // Placeholders count from 1 and the first three are bound above, so the increment before use
  // puts the first device id at 4.
  int index = 3;
  for (const auto& entry : entries) statement.bind(++index, static_cast<std::int64_t>(entry.id));
  statement.exec();
}

}  // namespace

// Takes over a contact's published device list in three steps: it reads the known identity keys,
// checks the label signatures, and then updates the rows in one transaction. The checks run
// between the two database steps, so no transaction is held open while signatures are verified.
// The result says which devices were added, kept and removed and whether any shown label changed.
rt::Task<base::Result<DeviceListDiff>> SignalStore::replace_device_list_with_labels(
    std::string contact, std::vector<device::OmemoDeviceEntry> entries) const {
  auto keys = co_await pool_.run(
      [&](SQLite::Database& db) -> base::Result<std::unordered_map<std::uint32_t, Bytes>> {
        std::unordered_map<std::uint32_t, Bytes> out;
        sql::Prepared query(db,
                            "SELECT device_id, identity_key FROM omemo_identities WHERE account "
                            "= ? AND namespace = ? AND contact_jid = ?");
        sql::bind(*query, account_, ns_, contact);
        while (query->executeStep()) {
          out[column_u32(*query, "device_id")] = column_bytes(*query, "identity_key");
        }
        return out;
      });
  if (!keys) co_return std::move(keys.error());
  std::vector<label::LabelCheck> checks;
  for (const auto& entry : entries) {
    auto key = keys->find(entry.id);
    // A label can be checked only with a signature and a known key. Without them it is stored as
    // raw text, and pending_label finds it once the device's identity is there.
    if (!entry.label || !entry.label_signature || key == keys->end()) continue;
    // Signatures are checked against the Edwards form of the key, so the conversion is asked for
    // whatever namespace this store has.
    checks.push_back({*entry.label, *entry.label_signature,
                      published_identity_key(true, key->second), entry.id});
  }
  const std::set<std::uint32_t> verified = co_await label::verify_labels(std::move(checks));

  co_return co_await pool_.transaction([&](SQLite::Database& db) -> base::Result<DeviceListDiff> {
    // Read inside the transaction, so that the diff describes exactly the state which the writes
    // below replace.
    StoredDeviceList stored;
    sql::Prepared query(db,
                        "SELECT device_id, active, label FROM omemo_devices WHERE account = ? AND "
                        "namespace = ? AND contact_jid = ?");
    sql::bind(*query, account_, ns_, contact);
    while (query->executeStep()) {
      const std::uint32_t id = column_u32(*query, "device_id");
      stored.labels[id] = column_opt_text(*query, "label");
      if (query->getColumn("active").getInt64() != 0) stored.active.insert(id);
    }
    // Must be worked out before the next statement, which marks every device inactive.
    DeviceListDiff diff = stored.diff(entries);
    // Switches all devices off, and the loop switches the listed ones on again. A device that
    // dropped out keeps its row with its first_seen, so it is not taken for a new one if it
    // returns.
    sql::execute(db,
                 "UPDATE omemo_devices SET active = 0 WHERE account = ? AND namespace = ? AND "
                 "contact_jid = ?",
                 account_, ns_, contact);
    const std::int64_t now_secs = now();
    for (const auto& entry : entries) {
      std::optional<std::string> raw;
      // A label that is not fit to display is dropped here and is not even kept as raw text.
      if (entry.label && label::label_is_displayable(*entry.label)) raw = entry.label;
      // The shown label needs a good signature. A raw label without one is stored beside it but
      // does not become the label.
      std::optional<std::string> shown = verified.contains(entry.id) ? raw : std::nullopt;
      auto old = stored.labels.find(entry.id);
      const std::optional<std::string> before =
          old == stored.labels.end() ? std::nullopt : old->second;
      // Compares only what is shown: a new device without a checked label does not count as a
      // change, while a checked label that is now missing does. Labels of devices that left the
      // list are not looked at.
      if (shown != before) diff.labels_changed = true;
      // For a known device the update leaves first_seen out, so it keeps the time of the first
      // sighting, while last_seen moves on with each list that names it.
      sql::execute(
          db,
          "INSERT INTO omemo_devices (account, namespace, contact_jid, device_id, active, "
          "first_seen, last_seen, label, label_raw, label_sig) VALUES (?, ?, ?, ?, 1, ?, ?, "
          "?, ?, ?) ON CONFLICT(account, namespace, contact_jid, device_id) DO UPDATE SET "
          "active = 1, last_seen = excluded.last_seen, label = excluded.label, label_raw = "
          "excluded.label_raw, label_sig = excluded.label_sig",
          account_, ns_, contact, entry.id, now_secs, now_secs, shown, raw, entry.label_signature);
    }
    // Clears the failure marks of devices that are not in the new list, so that no repair is tried
    // for a device the contact no longer publishes. The time of the last repair stays.
    run_dropped_statement(db,
                          "UPDATE omemo_session_health SET failure_count = 0, "
                          "last_failed_fetch_ts = 0 WHERE account = ",
                          *this, contact, entries);
    // Their ratchet rows go as well, or pending_ratchet_heartbeats would go on asking for
    // heartbeats to them.
    run_dropped_statement(db, "DELETE FROM omemo_ratchet_health WHERE account = ", *this, contact,
                          entries);
    return diff;
  });
}

rt::Task<base::Result<DeviceListDiff>> SignalStore::replace_device_list(
    std::string contact, std::vector<std::uint32_t> devices) const {
  // The plain ids become entries without labels. This also clears the labels stored for these
  // devices, and labels_changed is set if one of them was shown.
  std::vector<device::OmemoDeviceEntry> entries;
  for (auto id : devices) entries.push_back({id, std::nullopt, std::nullopt});
  co_return co_await replace_device_list_with_labels(std::move(contact), std::move(entries));
}

// ---- write-back ----

rt::Task<base::Result<void>> SignalStore::store_session(std::string contact, std::uint32_t device,
                                                        const SecretBytes& record) const {
  // Writes one session outside the flush. Code that has to store a session together with other
  // rows calls the in_transaction function of the same name instead.
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    in_transaction::store_session(db, *this, contact, device, record.view());
    return base::ok();
  });
}

rt::Task<base::Result<void>> SignalStore::delete_session(std::string contact,
                                                         std::uint32_t device) const {
  // Two tables are involved, so it needs a transaction: no failure mark may outlive the session it
  // is about.
  co_return co_await pool_.transaction([&](SQLite::Database& db) -> base::Result<void> {
    in_transaction::delete_session(db, *this, contact, device);
    return base::ok();
  });
}

rt::Task<base::Result<void>> SignalStore::store_identity(std::string contact, std::uint32_t device,
                                                         Bytes key, OmemoDeviceTrust trust) const {
  // May apply waiting claims as well as store the key, so everything has to land together. The
  // information whether the key was new is dropped here; callers that need it use the
  // in_transaction form.
  co_return co_await pool_.transaction([&](SQLite::Database& db) -> base::Result<void> {
    in_transaction::store_identity(db, *this, contact, device, key, trust);
    return base::ok();
  });
}

rt::Task<base::Result<void>> SignalStore::remove_prekey(std::uint32_t id) const {
  co_return co_await pool_.run([&](SQLite::Database& db) -> base::Result<void> {
    in_transaction::remove_prekey(db, *this, id);
    return base::ok();
  });
}

namespace in_transaction {

void store_session(SQLite::Database& db, const SignalStore& store, std::string_view contact,
                   std::uint32_t device, std::span<const std::uint8_t> record) {
  // Replaces the whole record. The library's session state is one opaque blob, so there is nothing
  // to merge, and the last writer wins.
  sql::execute(db,
               "INSERT INTO omemo_sessions (account, namespace, contact_jid, device_id, record) "
               "VALUES (?, ?, ?, ?, ?) ON CONFLICT(account, namespace, contact_jid, device_id) DO "
               "UPDATE SET record = excluded.record",
               store.account(), store.ns(), contact, device, StoreBlob{record});
}

void delete_session(SQLite::Database& db, const SignalStore& store, std::string_view contact,
                    std::uint32_t device) {
  sql::execute(db,
               "DELETE FROM omemo_sessions WHERE account = ? AND namespace = ? AND contact_jid = ? "
               "AND device_id = ?",
               store.account(), store.ns(), contact, device);
  // Takes the repair state along, because a failure mark without a session would still be listed
  // for repair. Identity and bundle marker stay; invalidate_remote_session is the call that
  // removes the marker too.
  sql::execute(db,
               "DELETE FROM omemo_session_health WHERE account = ? AND namespace = ? AND "
               "contact_jid = ? AND device_id = ?",
               store.account(), store.ns(), contact, device);
}

// Stores a device's identity key and settles what depends on it: the trust, the checked label and
// the claims that were waiting for this key. Returns true when the key is new or differs from the
// stored one. The caller has to provide the transaction, as the steps make sense only together.
bool store_identity(SQLite::Database& db, const SignalStore& store, std::string_view contact,
                    std::uint32_t device, std::span<const std::uint8_t> key,
                    OmemoDeviceTrust trust) {
  // Read before the upsert, which overwrites the old key.
  auto previous = sql::first(
      db,
      "SELECT identity_key FROM omemo_identities WHERE account = ? AND "
      "namespace = ? AND contact_jid = ? AND device_id = ?",
      [](SQLite::Statement& row) { return column_bytes(row, "identity_key"); }, store.account(),
      store.ns(), contact, device);
  // The trust passed in is used only for a device without a row. In the CASE, the table name
  // stands for the row as it was before the update, so the same key keeps its trust: a verified
  // device stays verified even if the caller passes another level. A different key always ends in
  // 'needs_review', so a decision never carries over to a key it was not made for.
  sql::execute(
      db,
      "INSERT INTO omemo_identities (account, namespace, contact_jid, device_id, "
      "identity_key, trust) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(account, namespace, "
      "contact_jid, device_id) DO UPDATE SET identity_key = excluded.identity_key, trust = "
      "CASE WHEN omemo_identities.identity_key = excluded.identity_key\n"
      "                             THEN omemo_identities.trust ELSE 'needs_review' END",
      store.account(), store.ns(), contact, device, StoreBlob{key}, enums::as_protocol(trust));
  const bool changed = !previous || !std::ranges::equal(*previous, key);
  // The label was checked against the former key and proves nothing under the new one. The raw
  // text and its signature stay, so it can be checked again with the new key.
  if (changed) {
    sql::execute(db,
                 "UPDATE omemo_devices SET label = NULL WHERE account = ? AND namespace = ? AND "
                 "contact_jid = ? AND device_id = ?",
                 store.account(), store.ns(), contact, device);
  }
  struct ClaimRow {
    std::string sender;
    std::uint32_t sender_device;
    std::string claim;
  };
  // Picks the claims about exactly this contact, namespace and key whose sender is verified at
  // this moment, by its OMEMO 2 identity. Claims from other senders stay in the table and may
  // apply later. The search runs also when the key has not changed, so a claim that came in since
  // the last call is picked up.
  auto claims = sql::collect(
      db,
      "SELECT p.sender_jid, p.sender_device_id, p.claim FROM omemo_pending_trust_claims p JOIN "
      "omemo_identities i ON i.account=p.account AND i.namespace=? AND "
      "i.contact_jid=p.sender_jid AND i.device_id=p.sender_device_id WHERE p.account=? AND "
      "p.subject_jid=? AND p.subject_namespace=? AND p.identity_key=? AND i.trust='verified' "
      "ORDER BY p.received_at",
      [](SQLite::Statement& row) {
        return ClaimRow{row.getColumn("sender_jid").getString(),
                        column_u32(row, "sender_device_id"), row.getColumn("claim").getString()};
      },
      device::kOmemo2Ns, store.account(), contact, store.ns(), StoreBlob{key});
  const IdentityRef identity{std::string(contact), device, Bytes(key.begin(), key.end())};
  // Goes through the claims in order of receipt, so if two of them disagree the later one decides.
  for (const auto& claim : claims) {
    // The source depends on who made the claim. One from another device of the same account is
    // recorded as OwnDeviceClaim and can mark the contact as manually verified; one from a contact
    // sets the trust of this identity only.
    set_identity_trust(
        db, store, identity,
        claim.claim == "trust" ? OmemoDeviceTrust::Verified : OmemoDeviceTrust::Rejected,
        claim.sender == store.account() ? OmemoTrustSource::OwnDeviceClaim
                                        : OmemoTrustSource::ContactClaim);
    // An applied claim has done its work. Left in place, it would be applied again at the next
    // call and override a decision made since.
    sql::execute(db,
                 "DELETE FROM omemo_pending_trust_claims WHERE account=? AND sender_jid=? AND "
                 "sender_device_id=? AND subject_jid=? AND subject_namespace=? AND identity_key=?",
                 store.account(), claim.sender, claim.sender_device, contact, store.ns(),
                 StoreBlob{key});
  }
  return changed;
}

std::optional<std::pair<std::string, std::string>> pending_label(SQLite::Database& db,
                                                                 const SignalStore& store,
                                                                 std::string_view contact,
                                                                 std::uint32_t device) {
  // Finds a label that still waits for its check: raw text and signature are there, but no
  // confirmed label. The check itself is left to the caller, who then calls set_label.
  auto row = sql::first(
      db,
      "SELECT label_raw, label_sig FROM omemo_devices WHERE account = ? AND namespace = ? AND "
      "contact_jid = ? AND device_id = ? AND label IS NULL",
      [](SQLite::Statement& r) {
        return std::pair{column_opt_text(r, "label_raw"), column_opt_text(r, "label_sig")};
      },
      store.account(), store.ns(), contact, device);
  // One of the two alone is of no use, since text without a signature cannot be checked.
  if (!row || !row->first || !row->second) return std::nullopt;
  return std::pair{*row->first, *row->second};
}

void set_label(SQLite::Database& db, const SignalStore& store, std::string_view contact,
               std::uint32_t device, std::string_view label) {
  // Stores the label as checked without checking it, so the caller must have verified the
  // signature against the device's current key. Nothing happens for a device without a row.
  sql::execute(db,
               "UPDATE omemo_devices SET label = ? WHERE account = ? AND namespace = ? AND "
               "contact_jid = ? AND device_id = ?",
               label, store.account(), store.ns(), contact, device);
}

void remove_prekey(SQLite::Database& db, const SignalStore& store, std::uint32_t id) {
  // An id that is not there is no error, so removing a prekey twice does no harm.
  sql::execute(db,
               "DELETE FROM omemo_prekeys WHERE account = ? AND namespace = ? AND prekey_id = ?",
               store.account(), store.ns(), id);
}

void store_prekey(SQLite::Database& db, const SignalStore& store, std::uint32_t id,
                  std::span<const std::uint8_t> record) {
  // Storing an id again replaces its record, which clamp_imported_prekey_privates relies on to
  // rewrite keys in place.
  sql::execute(
      db,
      "INSERT INTO omemo_prekeys (account, namespace, prekey_id, record) VALUES (?, ?, ?, "
      "?) ON CONFLICT(account, namespace, prekey_id) DO UPDATE SET record = excluded.record",
      store.account(), store.ns(), id, StoreBlob{record});
}

void store_signed_prekey(SQLite::Database& db, const SignalStore& store, std::uint32_t id,
                         std::span<const std::uint8_t> record) {
  // The creation time is set on the first insert only. Storing the record again leaves it, so a
  // rewritten key does not look younger than it is to prune_signed_prekeys.
  sql::execute(db,
               "INSERT INTO omemo_signed_prekeys (account, namespace, signed_prekey_id, record, "
               "created_ts) VALUES (?, ?, ?, ?, ?) ON CONFLICT(account, namespace, "
               "signed_prekey_id) DO UPDATE SET record = excluded.record",
               store.account(), store.ns(), id, StoreBlob{record}, store.now());
}

void store_next_prekey_id(SQLite::Database& db, const SignalStore& store, std::uint32_t next) {
  // The counter lives in the own row, so that row has to be there first. The value is set as
  // given, with no check that it grows; the caller has to keep ids from being used twice.
  sql::execute(db, "UPDATE omemo_own SET next_prekey_id = ? WHERE account = ? AND namespace = ?",
               next, store.account(), store.ns());
}

// Applies a trust decision to one exact key and says whether it did. The caller has to provide a
// transaction, since a verification may also write the contact's policy row.
bool set_identity_trust(SQLite::Database& db, const SignalStore& store, const IdentityRef& identity,
                        OmemoDeviceTrust trust, OmemoTrustSource source) {
  // The key is part of the condition: if the device got a new key after the user looked at the old
  // one, no row matches and the decision is not transferred to the new key.
  const int changed = sql::execute(
      db,
      "UPDATE omemo_identities SET trust=?, trust_source=? WHERE account=? AND namespace=? AND "
      "contact_jid=? AND device_id=? AND identity_key=?",
      enums::as_protocol(trust), enums::as_protocol(source), store.account(), store.ns(),
      identity.contact_jid, identity.device_id, StoreBlob{identity.identity_key});
  if (changed != 1) return false;
  // Only a check by the user, here or on another device of the account, marks the contact as
  // manually verified. A claim made by a contact changes the single identity and not the mode for
  // the whole contact.
  if (trust == OmemoDeviceTrust::Verified &&
      (source == OmemoTrustSource::Manual || source == OmemoTrustSource::OwnDeviceClaim)) {
    // The mark makes effective_mode_in answer Strict unless an override is set. A new row starts
    // with 'default' as its last mode, so the next discovery_trust sees a change from default to
    // strict and accepts the contact's other active devices as the baseline. In an existing row
    // the last mode is kept. Rejecting a device later does not take the mark back.
    sql::execute(db,
                 "INSERT INTO omemo_contact_policy_state (account, contact_jid, "
                 "last_effective_mode, manually_verified) VALUES (?, ?, 'default', 1) ON "
                 "CONFLICT(account, contact_jid) DO UPDATE SET manually_verified=1",
                 store.account(), identity.contact_jid);
  }
  return true;
}

}  // namespace in_transaction

}  // namespace tessarin_crypto::omemo::store
