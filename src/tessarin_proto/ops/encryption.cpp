/*
 * Settles which encryption a chat uses and what a send needs to follow it. The mode is stored as a
 * word in chat_encryption; a chat without one reads as plaintext, but can also be reported as
 * unset so that its sends wait. Autodetection ends that state for one-to-one chats: it counts the
 * contact's devices in both OMEMO namespaces, stores a mode and only then publishes it. A send
 * asks for the namespace and then the recipients, and either step can answer with an error that
 * stops it.
 */
#include "tessarin_proto/ops/encryption.hpp"

#include <algorithm>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "base/log.hpp"
#include "tessarin_core/enum_table.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/manager/pubsub.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat.hpp"
#include "tessarin_data/db/disco.hpp"
#include "tessarin_data/db/muc.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/ops/encryption_notices.hpp"

namespace tessarin_proto::ops::encryption {

namespace {

namespace sql = tessarin_data::db::sql;
namespace manager = tessarin_crypto::omemo::manager;
using tessarin_crypto::omemo::store::SignalStore;

// No row gives nothing, which is not the same as a stored plaintext word: only the missing row can
// make a chat unset.
std::optional<std::string> stored_mode_row(SQLite::Database& db, const std::string& account,
                                           const std::string& chat_id) {
  return sql::first(
      db, "SELECT mode FROM chat_encryption WHERE account = ?1 AND chat_id = ?2",
      [](SQLite::Statement& row) { return sql::text(row, 0); }, account, chat_id);
}

rt::Task<base::Result<std::optional<std::string>>> stored_mode_word(tessarin_data::db::Pool pool,
                                                                    std::string account,
                                                                    std::string chat_id) {
  // The lambda may capture by reference because the parameters live in the coroutine frame, which
  // lasts until the awaited run has ended.
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        return stored_mode_row(db, account, chat_id);
      });
}

// Only a chat under a bare JID (not a room occupant's full JID) may wait for a mode.
bool may_await_mode(const std::string& chat_id) {
  // "a@x" passes, while "room@x/nick" and an id that does not parse do not.
  auto chat = tessarin_core::models::ChatId::from_str(chat_id);
  return chat && chat->bare();
}

struct StoredChatMode {
  std::optional<std::string> word;
  // No mode stored for a one-to-one chat under a bare JID: its sends wait for one.
  bool unset = false;
};

StoredChatMode stored_chat_mode(SQLite::Database& db, const std::string& account,
                                const std::string& chat_id) {
  StoredChatMode stored{.word = stored_mode_row(db, account, chat_id)};
  // The group lookup runs only when no word is stored and the id is bare. A lookup without an
  // answer counts as one-to-one, so such a chat is reported as unset.
  stored.unset = !stored.word && may_await_mode(chat_id) &&
                 !tessarin_data::db::chat::chat_is_group(db, account, chat_id).value_or(false);
  return stored;
}

ChatEncryptionMode mode_of_word(std::string_view word) {
  return tessarin_core::enums::from_protocol<ChatEncryptionMode>(word);
}

// The number of devices in the contact's list, or none when the server gave no answer to count
// (a time-out, a refused request, a response without a list). A missing node is an answer.
rt::Task<std::optional<std::size_t>> answered_device_count(manager::OmemoManager& m,
                                                           std::string contact, OmemoNamespace ns) {
  auto fetching = m.load_device_list(std::move(contact), ns);
  auto devices = co_await std::move(fetching);
  if (devices) co_return devices->size();
  // A contact who never published a list counts as 0 devices, which lets the detection go on to a
  // decision.
  if (manager::is_absent_node(devices.error())) co_return std::size_t{0};
  // None must stay distinct from zero: on none the detection stores nothing, whereas zero in both
  // namespaces would settle the chat on plaintext.
  co_return std::nullopt;
}

}  // namespace

rt::Task<base::Result<ChatEncryptionMode>> chat_encryption_mode(std::string account,
                                                                std::string chat_id) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  auto reading = stored_mode_word(*pool, std::move(account), std::move(chat_id));
  auto word = co_await std::move(reading);
  if (!word) co_return std::move(word.error());
  // A chat nobody has decided on looks the same here as one set to plaintext; chat_mode_read tells
  // them apart.
  if (!*word) co_return ChatEncryptionMode::Plaintext;
  co_return mode_of_word(**word);
}

// Drops the error, so a database that cannot be opened or read gives the same answer as a chat
// without a mode. Callers that must notice a failure need chat_encryption_mode.
rt::Task<ChatEncryptionMode> chat_encryption_mode_or_plaintext(std::string account,
                                                               std::string chat_id) {
  auto reading = chat_encryption_mode(std::move(account), std::move(chat_id));
  auto mode = co_await std::move(reading);
  co_return mode.value_or(ChatEncryptionMode::Plaintext);
}

// Errors from opening and reading travel in the mode field. For a new one-to-one chat the result
// is plaintext with unset true; once plaintext has been stored for it, unset is false.
rt::Task<ChatModeRead> chat_mode_read(std::string account, std::string chat_id) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return ChatModeRead{.mode = std::move(pool.error())};
  // Word and unset flag come from one run on the database, so they describe the same stored row.
  auto reading = pool->run([&](SQLite::Database& db) -> base::Result<StoredChatMode> {
    return stored_chat_mode(db, account, chat_id);
  });
  auto stored = co_await std::move(reading);
  if (!stored) co_return ChatModeRead{.mode = std::move(stored.error())};
  co_return ChatModeRead{
      .mode = stored->word ? mode_of_word(*stored->word) : ChatEncryptionMode::Plaintext,
      .unset = stored->unset};
}

rt::Task<bool> chat_mode_unset(tessarin_data::db::Pool pool, std::string account,
                               std::string chat_id) {
  // Decided from the id alone, which spares occupant addresses a database read.
  if (!may_await_mode(chat_id)) co_return false;
  auto reading = pool.run([&](SQLite::Database& db) -> base::Result<bool> {
    return stored_chat_mode(db, account, chat_id).unset;
  });
  auto unset = co_await std::move(reading);
  // A failed read counts as not unset, so it does not report a chat as waiting.
  co_return unset.value_or(false);
}

// Works from the two device counts and the setting alone, with no I/O. The checks build on each
// other: once the first has passed, at least one count is above zero.
AutodetectDecision decide_autodetect_mode(std::size_t legacy, std::size_t two,
                                          bool omemo2_enabled) {
  using M = ChatEncryptionMode;
  if (legacy == 0 && two == 0)
    return {M::Plaintext, "No OMEMO devices were found for this contact."};
  if (omemo2_enabled) {
    if (two == 0) return {M::OmemoLegacy, "This contact has no Modern (OMEMO 2) devices."};
    // Compatible wins only with strictly more devices: 3 against 2 gives OmemoLegacy with "(3 vs
    // 2)" in the reason, while 2 against 2 falls through to Omemo2.
    if (legacy > two) {
      return {M::OmemoLegacy, "This contact has more Compatible devices (" +
                                  std::to_string(legacy) + " vs " + std::to_string(two) + ")."};
    }
    return {M::Omemo2, ""};
  }
  // With OMEMO 2 off and no legacy devices, the first check leaves only contacts with OMEMO 2
  // devices here, so the text can point to the setting.
  if (legacy == 0) {
    return {M::Plaintext,
            "This contact only has Modern (OMEMO 2) devices. Enable OMEMO 2 in Settings to "
            "encrypt."};
  }
  if (two > 0) return {M::OmemoLegacy, "OMEMO 2 is disabled in Settings."};
  return {M::OmemoLegacy, ""};
}

// Every failure before the mode is stored returns early and leaves the chat as it was, so a later
// run can still decide. The transport is held by reference across the awaits and must outlive the
// task.
rt::Task<void> autodetect_encryption_for_chat(rt::Addr<events::EventBus> events,
                                              manager::OmemoTransport& transport,
                                              std::string account, std::string chat,
                                              bool omemo2_enabled) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kLogTarget, "autodetect for {} skipped: {}", chat, pool.error().to_string());
    co_return;
  }
  auto asking = tessarin_data::db::chat::chat_is_group(*pool, account, chat);
  auto is_group = co_await std::move(asking);
  // Only a definite yes stops here; a failed lookup lets the detection go on.
  if (is_group && *is_group) co_return;

  manager::OmemoManager m(account, *pool, transport);
  auto counting_legacy = answered_device_count(m, chat, OmemoNamespace::Legacy);
  const std::optional<std::size_t> legacy = co_await std::move(counting_legacy);
  // Counted even when OMEMO 2 is disabled, because the reason given to the user depends on it.
  auto counting_two = answered_device_count(m, chat, OmemoNamespace::Omemo2);
  const std::optional<std::size_t> two = co_await std::move(counting_two);
  // One missing answer is enough to stop, since a choice made from half the counts would be stored
  // as if it were settled.
  if (!legacy || !two) {
    base::log::warn(kLogTarget,
                    "autodetect for {}: a device list could not be fetched; the chat stays "
                    "undecided",
                    chat);
    co_return;
  }

  const AutodetectDecision decision = decide_autodetect_mode(*legacy, *two, omemo2_enabled);
  // Stored before anything is published, so whoever reads the mode on hearing the event finds the
  // new one. A failed write ends the task without events.
  auto storing = SignalStore::set_chat_mode(
      *pool, account, chat, std::string(tessarin_core::enums::as_protocol(decision.mode)));
  auto stored = co_await std::move(storing);
  if (!stored) {
    base::log::warn(kLogTarget, "autodetect set_chat_mode for {} failed: {}", chat,
                    stored.error().to_string());
    co_return;
  }
  // A plaintext chat needs no device list, so it goes straight to the events.
  if (decision.mode != ChatEncryptionMode::Plaintext) {
    auto subscribing = m.subscribe_device_list(chat);
    co_await std::move(subscribing);
    const OmemoNamespace chosen = decision.mode == ChatEncryptionMode::Omemo2
                                      ? OmemoNamespace::Omemo2
                                      : OmemoNamespace::Legacy;
    // Reads the chosen list again now that the subscription has been requested. The result is
    // ignored: the mode is already stored, and the events go out either way.
    auto refetching = m.load_device_list(chat, chosen);
    (void)co_await std::move(refetching);
  }
  publish_chat_encryption(events, chat, decision.mode);
  publish_encryption_autodetect_feedback(events, chat, decision.mode, decision.reason);
}

void publish_chat_encryption(const rt::Addr<events::EventBus>& events, std::string_view chat_id,
                             ChatEncryptionMode mode) {
  // An id that does not parse publishes nothing.
  auto chat = tessarin_core::models::ChatId::from_str(chat_id);
  if (!chat) return;
  tessarin_core::models::ChatEncryptionUpdate update{
      .chat_id = chat->str(),
      .mode = std::string(tessarin_core::enums::as_protocol(mode)),
      .state = mode == ChatEncryptionMode::Plaintext ? "disabled" : "active"};
  events.do_send(events::PublishEvent::from(events::ChatEncryptionChanged{std::move(update)}));
}

// Both features are required: a members-only room that hides its occupants' real addresses does
// not count.
bool is_private_encrypted_muc(std::span<const std::string> features) {
  return std::ranges::find(features, "muc_nonanonymous") != features.end() &&
         std::ranges::find(features, "muc_membersonly") != features.end();
}

// Three outcomes: a namespace to encrypt in, an empty optional for a plaintext send, or an error
// that must stop the send.
rt::Task<base::Result<std::optional<OmemoNamespace>>> omemo_send_namespace(
    tessarin_data::db::Pool pool, std::string account, std::string chat, bool is_group) {
  auto reading = SignalStore::get_chat_mode(pool, account, chat);
  auto word = co_await std::move(reading);
  if (!word) co_return std::move(word.error());
  const ChatEncryptionMode mode = mode_of_word(*word);
  if (mode == ChatEncryptionMode::Omemo2) co_return OmemoNamespace::Omemo2;
  if (mode == ChatEncryptionMode::OmemoLegacy) co_return OmemoNamespace::Legacy;
  // Reached only when the mode is neither OMEMO variant. One-to-one chats go on to plaintext,
  // while a group whose cached features mark it as private gets an error instead.
  if (is_group) {
    std::string room_node;
    auto loading = tessarin_data::db::disco::cached_features(pool, chat, room_node);
    auto features = co_await std::move(loading);
    if (features && is_private_encrypted_muc(*features)) {
      co_return base::fail("refusing to send plaintext to encrypted group " + chat);
    }
  }
  co_return std::optional<OmemoNamespace>{};
}

rt::Task<base::Result<std::vector<std::string>>> omemo_recipients(tessarin_data::db::Pool pool,
                                                                  std::string account,
                                                                  std::string chat, bool is_group) {
  if (!is_group) co_return std::vector<std::string>{chat};
  auto loading = tessarin_data::db::muc::load_members(pool, account, chat);
  auto members = co_await std::move(loading);
  std::vector<std::string> recipients;
  if (members) {
    for (std::string& member : *members) {
      // Leaves out blank entries, the room itself and the own account. Members "", the room, the
      // account and b@x give just b@x.
      if (member.empty() || member == chat || member == account) continue;
      recipients.push_back(std::move(member));
    }
  }
  // A failed member load and a list with nobody left both end here, so a group message is never
  // prepared for an empty set of recipients.
  if (recipients.empty()) {
    co_return base::fail("no known OMEMO members to encrypt to for group " + chat);
  }
  co_return recipients;
}

}  // namespace tessarin_proto::ops::encryption
