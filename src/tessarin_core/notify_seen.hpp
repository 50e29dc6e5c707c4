#pragma once

// What this process shares with the push helper program `tessarin-notification-client`, which
// takes the XMPP stream over while the application is suspended: the lock files that keep the
// two out of each other's way, the connect-intent marker, and the notification
// de-duplication store "notified_messages.json". Names, bytes and lock kinds here are a fixed
// contract with that program.
//
// The operations that return a task run their file input/output and waiting locks on the
// blocking worker pool; the others block, and callers on an event loop run them there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/runtime_fs.hpp"

namespace tessarin_core::models {
struct XmppMessage;
}

namespace tessarin_core::notify_seen {

// "decrypt-" + P(key) + "-" + H(key) + ".lock", where P is the first 24 characters with every
// one but an ASCII letter or digit replaced by "_", and H the SHA-256 of the whole text in
// lower-case hexadecimal.
std::string decrypt_lock_filename(std::string_view key);
// "omemo-store-" + P(account) + "-" + H(account, a zero byte, namespace) + ".lock".
std::string omemo_store_lock_filename(std::string_view account, std::string_view ns);

// Ownership of the one XMPP stream of the account: cache_dir/io.lock.
struct IoLock {
  runtime_fs::FileLock file;
  // Marks the connect intent first (mark_connect_intent), then tries the lock; none when
  // another holder has it.
  static rt::Task<base::Result<std::optional<IoLock>>> try_acquire();
};

// Decryption of OMEMO messages for one key.
struct DecryptLock {
  runtime_fs::FileLock file;
  // Waits as long as another holder keeps the lock.
  static rt::Task<base::Result<DecryptLock>> acquire(std::string key);
  // None when another holder has it.
  static rt::Task<base::Result<std::optional<DecryptLock>>> try_acquire(std::string key);
};

// Use of the OMEMO store of one account under one OMEMO namespace.
struct OmemoStoreLock {
  runtime_fs::FileLock file;
  // Waits as long as another holder keeps the lock.
  static rt::Task<base::Result<OmemoStoreLock>> acquire(std::string account, std::string ns);
};

// Writes the current Unix time into connect-intent, for the push helper program; failures are
// ignored.
rt::Task<void> mark_connect_intent();
// Deletes connect-intent; failures, a missing file included, are ignored.
rt::Task<void> clear_connect_intent();

// The de-duplication store: key -> Unix time in seconds at which it was last marked.
using SeenMap = std::unordered_map<std::string, std::uint64_t>;

inline constexpr std::uint64_t kMaxAgeSecs = 172800;  // 48 hours
inline constexpr std::size_t kMaxEntries = 500;
inline constexpr std::uint64_t kAttentionWindowSecs = 600;

// cache_dir/notified_messages.json, which is also the store's lock file.
std::filesystem::path store_path();

// The fields of a message its key is made of.
struct MessageKeyFields {
  std::string_view chat_id;                // the chat id's text form
  std::string_view stanza_id;              // empty when absent
  std::string_view origin_id;              // empty when absent
  std::optional<std::string_view> sender;  // the sender's stored text
  std::string_view text;
};

// chat id + " " + stanza id, else chat id + " " + origin id, else chat id + " content:" + the
// SHA-256 (lower-case hexadecimal) of the length-prefixed (unsigned 64-bit little-endian) chat
// id, sender (no bytes without one) and text trimmed of white space.
std::string message_key(const MessageKeyFields& message);
// The key of a message: its chat id's text, its stanza and origin ids, its sender's stored text
// and its text.
std::string message_key(const models::XmppMessage& message);

// "xep-0224-alert:" + the sender's JID.
std::string attention_slot_key(std::string_view jid);

// True when the key was not in the store (first sighting), false when it was; either way the
// key's time is refreshed. Never fails: a store failure is logged and answers true, so that it
// never suppresses a notification.
bool check_and_mark(std::string_view key);
// check_and_mark of the message's key on the blocking pool; a failed worker task answers true.
rt::Task<bool> first_sighting(const models::XmppMessage& message);
// Removes the keys from the store under its lock, so that a message marked by first_sighting but
// never shown can notify when it is delivered again. Failures are logged.
void forget(const std::vector<std::string>& keys);
// forget on the blocking pool.
rt::Task<void> forget_sightings(std::vector<std::string> keys);

// The whole store under the lock; empty when the content is empty, not a JSON object or holds
// a member that is not an unsigned 64-bit integer. Read failures and text that is not UTF-8
// are errors.
base::Result<SeenMap> read_seen_map(const runtime_fs::FileLock& file);
// Replaces the content with the map as compact JSON ("{}" when it cannot be serialised).
base::Result<void> write_seen_map(const runtime_fs::FileLock& file, const SeenMap& map);
// Drops entries older than kMaxAgeSecs (future times count as age 0), then the oldest beyond
// kMaxEntries.
void prune(SeenMap& map, std::uint64_t now);

// A claimed attention-alert slot. It keeps the store locked, for everybody, until it is
// recorded or dropped; dropping it changes nothing in the file.
class AttentionAlertClaim {
 public:
  // Stores the slot at the claim's time, prunes, writes the store and releases the lock.
  base::Result<void> record() &&;

 private:
  friend base::Result<std::optional<AttentionAlertClaim>> claim_attention_alert_inner(
      std::string_view jid);
  AttentionAlertClaim(SeenMap map, std::uint64_t now, runtime_fs::FileLock file, std::string key)
      : map_(std::move(map)), now_(now), file_(std::move(file)), key_(std::move(key)) {}

  SeenMap map_;
  std::uint64_t now_;
  runtime_fs::FileLock file_;
  std::string key_;
};

// Whether the sender's slot is free: never alerted, or alerted kAttentionWindowSecs or more
// before `now`.
bool attention_slot_free(const SeenMap& map, std::string_view key, std::uint64_t now);

// A claim, none when the sender was alerted less than 600 seconds ago, or the store's error.
base::Result<std::optional<AttentionAlertClaim>> claim_attention_alert_inner(std::string_view jid);
// claim_attention_alert_inner on the blocking pool; a failure of the worker task is an error
// that carries the failure's text.
rt::Task<base::Result<std::optional<AttentionAlertClaim>>> claim_attention_alert(std::string jid);

}  // namespace tessarin_core::notify_seen
