/*
 * Builds lock file names, takes the locks on them and keeps a JSON file of keys with the time each
 * was last marked. Changes to that store follow one order: lock the file exclusively, read the
 * whole map, change it in memory, write it back, and only then let the lock go. Attention alerts
 * split this sequence, with a claim object carrying lock and map from the check to the later
 * record. Message keys and attention slots live in the same map, so they share its age and size
 * limits.
 */
#include "tessarin_core/notify_seen.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/runtime_fs_task.hpp"
#include "tessarin_core/time.hpp"

namespace tessarin_core::notify_seen {

namespace {

constexpr std::string_view kNotifySeenLogTarget = "tessarin_core::notify_seen";
constexpr std::size_t kPrefixChars = 24;

std::string sha256_hex(std::string_view bytes) {
  // Sized for the largest digest OpenSSL offers; length reports the 32 bytes SHA-256 really fills,
  // giving 64 hexadecimal characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return runtime_fs::hex_lower(std::span<const std::uint8_t>(digest, length));
}

// The first 24 characters, each ASCII letter or digit kept and every other character one "_".
std::string lock_prefix(std::string_view text) {
  // Counts characters, not bytes, so "zoë@x" becomes "zo__x" although "ë" takes two bytes.
  // Different texts can share a prefix, as "a.b" and "a_b" do; the hash that follows it in the
  // file name tells them apart.
  std::string out;
  for (std::size_t n = 0; n < kPrefixChars && !text.empty(); ++n) {
    auto c = base::decode_scalar(text);
    bool keep = (c.value >= U'a' && c.value <= U'z') || (c.value >= U'A' && c.value <= U'Z') ||
                (c.value >= U'0' && c.value <= U'9');
    out.push_back(keep ? static_cast<char>(c.value) : '_');
    text.remove_prefix(c.length);
  }
  return out;
}

std::uint64_t age(std::uint64_t now, std::uint64_t then) {
  // A time ahead of now, as after the clock was set back, gives 0; the unsigned subtraction would
  // otherwise wrap to a huge age.
  return now > then ? now - then : 0;
}

void append_length_prefixed(std::string& out, std::string_view field) {
  // The length keeps neighbouring fields apart: "ab" with "c" and "a" with "bc" would otherwise
  // hash alike. A length of 3 is written as the byte 3 followed by seven zero bytes.
  std::uint64_t length = field.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  out.append(field);
}

std::filesystem::path cache_file(const std::string& name) {
  return paths::cache_dir() / name;
}

// A typed lock around the file lock that try_acquire gave.
template <class Lock>
rt::Task<base::Result<std::optional<Lock>>> try_lock(std::filesystem::path file) {
  auto lock = co_await runtime_fs::FileLock::try_acquire(std::move(file));
  // There are two levels to unpack: a failed result is an error, while an empty optional inside a
  // good one means another holder has the lock.
  if (!lock) co_return std::move(lock.error());
  if (!*lock) co_return std::optional<Lock>();
  co_return std::optional<Lock>(Lock{std::move(**lock)});
}

// A typed lock around the file lock that acquire_wait gave.
template <class Lock>
rt::Task<base::Result<Lock>> wait_lock(std::filesystem::path file) {
  auto lock = co_await runtime_fs::FileLock::acquire_wait(std::move(file));
  if (!lock) co_return std::move(lock.error());
  co_return Lock{std::move(*lock)};
}

// Takes the key by value, so the coroutine frame owns it while the task is suspended.
rt::Task<bool> first_sighting_of(std::string key) {
  // Named before it is awaited: GCC 12 destroys a closure that is a temporary of a co_await
  // expression twice.
  auto job = [key = std::move(key)] { return check_and_mark(key); };
  auto first = co_await runtime_fs::run_blocking(std::move(job));
  // If the worker fails, the message counts as new: a repeated notification is preferred to a lost
  // one.
  co_return first.value_or(true);
}

}  // namespace

std::string decrypt_lock_filename(std::string_view key) {
  return "decrypt-" + lock_prefix(key) + "-" + sha256_hex(key) + ".lock";
}

std::string omemo_store_lock_filename(std::string_view account, std::string_view ns) {
  std::string hashed(account);
  // The zero byte marks where the account ends, so "a" with "bc" and "ab" with "c" get different
  // hashes.
  hashed.push_back('\0');
  hashed.append(ns);
  return "omemo-store-" + lock_prefix(account) + "-" + sha256_hex(hashed) + ".lock";
}

rt::Task<base::Result<std::optional<IoLock>>> IoLock::try_acquire() {
  // The push helper reads the marker to learn that the application wants the stream.
  co_await mark_connect_intent();
  // By now the marker has been written, and it stays when the lock turns out to be taken;
  // clear_connect_intent is what removes it.
  auto trying = try_lock<IoLock>(paths::io_lock_path());
  co_return co_await std::move(trying);
}

rt::Task<base::Result<DecryptLock>> DecryptLock::acquire(std::string key) {
  // Not a coroutine itself: the file name is computed during the call, and the returned task needs
  // only that path.
  return wait_lock<DecryptLock>(cache_file(decrypt_lock_filename(key)));
}

rt::Task<base::Result<std::optional<DecryptLock>>> DecryptLock::try_acquire(std::string key) {
  return try_lock<DecryptLock>(cache_file(decrypt_lock_filename(key)));
}

rt::Task<base::Result<OmemoStoreLock>> OmemoStoreLock::acquire(std::string account,
                                                               std::string ns) {
  return wait_lock<OmemoStoreLock>(cache_file(omemo_store_lock_filename(account, ns)));
}

rt::Task<void> mark_connect_intent() {
  // The time is taken when the function is called, not when the task runs.
  return runtime_fs::write_timestamp(paths::connect_intent_path(), time::now_unix());
}

rt::Task<void> clear_connect_intent() {
  auto job = [] {
    // Selects the overload of remove that reports through the code instead of throwing.
    std::error_code ignored;
    std::filesystem::remove(paths::connect_intent_path(), ignored);
  };
  (void)co_await runtime_fs::run_blocking(std::move(job));
}

std::filesystem::path store_path() {
  return cache_file("notified_messages.json");
}

std::string message_key(const MessageKeyFields& message) {
  std::string key(message.chat_id);
  // The stanza id comes first, so a message that has both ids is keyed by it and its origin id
  // plays no part.
  if (!message.stanza_id.empty()) return key + " " + std::string(message.stanza_id);
  if (!message.origin_id.empty()) return key + " " + std::string(message.origin_id);
  std::string hashed;
  append_length_prefixed(hashed, message.chat_id);
  // A missing sender and an empty one both add eight zero bytes and hash the same.
  append_length_prefixed(hashed, message.sender.value_or(std::string_view()));
  // Trimming gives " hi" and "hi" the same key when chat and sender agree.
  append_length_prefixed(hashed, base::trim_white_space(message.text));
  return key + " content:" + sha256_hex(hashed);
}

std::string message_key(const models::XmppMessage& message) {
  std::optional<std::string_view> sender;
  if (message.sender_id) sender = message.sender_id->str();
  return message_key(MessageKeyFields{.chat_id = message.chat_id.str(),
                                      .stanza_id = message.stanza_id,
                                      .origin_id = message.origin_id,
                                      .sender = sender,
                                      .text = message.text});
}

std::string attention_slot_key(std::string_view jid) {
  return "xep-0224-alert:" + std::string(jid);
}

bool check_and_mark(std::string_view key) {
  auto fail = [](const base::Error& error) {
    base::log::warn(kNotifySeenLogTarget, "seen-store check_and_mark failed: {}",
                    error.to_string());
    return true;
  };
  // The lock is held until the function returns. Without it, two processes could both read the
  // store before either wrote, and both take the same message for new.
  auto lock = runtime_fs::FileLock::acquire(store_path(), LOCK_EX);
  if (!lock) return fail(lock.error());
  auto map = read_seen_map(*lock);
  if (!map) return fail(map.error());
  const auto now = static_cast<std::uint64_t>(time::now_unix());  // 0 before the epoch
  // try_emplace leaves an existing entry alone, so first is true only for a key that was absent;
  // the next line then refreshes the time of a known one. Pruning follows, so a key still in the
  // file counts as seen however old it is.
  auto [entry, first] = map->try_emplace(std::string(key), now);
  entry->second = now;
  prune(*map, now);
  if (auto written = write_seen_map(*lock, *map); !written) return fail(written.error());
  return first;
}

rt::Task<bool> first_sighting(const models::XmppMessage& message) {
  // The key is computed before the task is returned, so the message need not outlive this call.
  return first_sighting_of(message_key(message));
}

void forget(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  auto fail = [](const base::Error& error) {
    base::log::warn(kNotifySeenLogTarget, "seen-store forget failed: {}", error.to_string());
  };
  auto lock = runtime_fs::FileLock::acquire(store_path(), LOCK_EX);
  if (!lock) return fail(lock.error());
  auto map = read_seen_map(*lock);
  if (!map) return fail(map.error());
  std::size_t removed = 0;
  // erase returns 0 or 1, so unknown and repeated keys add nothing to the count, and with nothing
  // removed the file is not rewritten.
  for (const auto& key : keys) removed += map->erase(key);
  if (removed == 0) return;
  if (auto written = write_seen_map(*lock, *map); !written) fail(written.error());
}

rt::Task<void> forget_sightings(std::vector<std::string> keys) {
  // Named before it is awaited (see first_sighting_of).
  auto job = [keys = std::move(keys)] { forget(keys); };
  (void)co_await runtime_fs::run_blocking(std::move(job));
}

base::Result<SeenMap> read_seen_map(const runtime_fs::FileLock& file) {
  auto read = runtime_fs::read_whole(file.fd());
  if (!read) return std::move(read).context("read seen store").error();
  const std::string& text = *read;
  // An error here makes the callers stop before writing, so the file stays as it is. Malformed
  // JSON is handled differently: it reads as an empty map, which the next marking overwrites.
  if (!base::is_valid_utf8(text)) return base::fail("seen store is not valid UTF-8");
  SeenMap map;
  if (base::trim_white_space(text).empty()) return map;
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse failure yields a discarded value, which is not an object and so
  // ends here too.
  if (!json.is_object()) return map;
  for (const auto& [key, value] : json.items()) {
    // One bad value, such as -5, 1.5 or a string, gives up the entire map, including entries
    // already copied.
    if (!value.is_number_unsigned()) return SeenMap{};
    map.emplace(key, value.get<std::uint64_t>());
  }
  return map;
}

base::Result<void> write_seen_map(const runtime_fs::FileLock& file, const SeenMap& map) {
  std::string text;
  try {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [key, value] : map) json[key] = value;
    // dump throws when a key is not valid UTF-8. The fallback then leaves a file that reads back
    // as an empty store.
    text = json.dump();
  } catch (const nlohmann::json::exception&) {
    text = "{}";
  }
  return std::move(runtime_fs::write_whole(file.fd(), text)).context("write seen store");
}

void prune(SeenMap& map, std::uint64_t now) {
  // An entry aged exactly 172800 seconds stays; at 172801 it goes.
  std::erase_if(map, [now](const auto& entry) { return age(now, entry.second) > kMaxAgeSecs; });
  if (map.size() <= kMaxEntries) return;
  std::vector<std::pair<std::string, std::uint64_t>> entries(map.begin(), map.end());
  // The map has no order, so its entries are copied and sorted by time, oldest first.
  std::ranges::stable_sort(entries, {}, &std::pair<std::string, std::uint64_t>::second);
  // With 503 entries the first three are erased. The early return above ensures that this unsigned
  // subtraction cannot wrap.
  for (std::size_t i = 0; i < entries.size() - kMaxEntries; ++i) map.erase(entries[i].first);
}

bool attention_slot_free(const SeenMap& map, std::string_view key, std::uint64_t now) {
  auto it = map.find(std::string(key));
  // Blocked at 599 seconds, free at 600. A stored time in the future has age 0 and so blocks the
  // slot.
  return it == map.end() || age(now, it->second) >= kAttentionWindowSecs;
}

base::Result<std::optional<AttentionAlertClaim>> claim_attention_alert_inner(std::string_view jid) {
  auto lock = runtime_fs::FileLock::acquire(store_path(), LOCK_EX);
  if (!lock) return std::move(lock.error());
  auto map = read_seen_map(*lock);
  if (!map) return std::move(map.error());
  const auto now = static_cast<std::uint64_t>(time::now_unix());  // 0 before the epoch
  auto key = attention_slot_key(jid);
  // Returning here gives the lock up with the local variable, so a refused claim does not hold up
  // other users of the store.
  if (!attention_slot_free(*map, key, now)) return std::optional<AttentionAlertClaim>();
  // The lock moves into the claim, so nobody honouring it can change the file in the meantime and
  // the map read here is still current when record writes it back.
  return std::optional<AttentionAlertClaim>(
      AttentionAlertClaim(std::move(*map), now, std::move(*lock), std::move(key)));
}

rt::Task<base::Result<std::optional<AttentionAlertClaim>>> claim_attention_alert(std::string jid) {
  auto job = [jid = std::move(jid)] { return claim_attention_alert_inner(jid); };
  auto claim = co_await runtime_fs::run_blocking(std::move(job));
  // This is the failure of the worker itself, of which only the message is passed on. Errors from
  // the store lie inside the value and are returned by the next statement.
  if (!claim) co_return base::fail(std::move(claim.error().message));
  co_return std::move(*claim);
}

// Callable only on an rvalue, because recording uses the claim up: its lock is gone afterwards.
base::Result<void> AttentionAlertClaim::record() && {
  // Uses the time of the claim, so the 600 seconds count from then and not from the moment the
  // alert was recorded.
  map_[key_] = now_;
  prune(map_, now_);
  auto written = write_seen_map(file_, map_);
  // Taking the lock out of the member ends it here even if the claim object lives on, and does so
  // after a failed write as well. It must come after the write, which needs the open file.
  runtime_fs::FileLock released = std::move(file_);  // unlocks and closes at the end of scope
  return written;
}

}  // namespace tessarin_core::notify_seen
