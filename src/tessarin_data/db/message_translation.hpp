#pragma once

// Translations of received text messages, kept in their `media_meta` under "translations"
// (held in `pending_message_translations` while the message is not stored yet), and the
// per-contact language state of `contact_language` from which the send path picks a
// translation language. Parts of tessarin_data::db::message and tessarin_data::db::translation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::message {

using tessarin_core::models::MessageTranslation;
using tessarin_core::models::XmppMessage;

// Adds the translation to the chat's text message of `sender` that carries `target_id` (not
// twice), filling the message's "lang" from the translation's source language when it has
// none. A cleartext translation of an encrypted message is rejected with a warning. The
// message as reloaded, or none.
std::optional<XmppMessage> append_message_translation(
    SQLite::Database& db, const std::string& account, const std::string& chat_id,
    const std::string& target_id, const std::string& sender, const MessageTranslation& translation,
    bool arrived_encrypted);
// Holds a translation (replacing a held one of the same target and language).
void store_pending_translation(SQLite::Database& db, const std::string& account,
                               const std::string& chat_id, const std::string& target_id,
                               const std::string& sender, const MessageTranslation& translation,
                               std::int64_t created_ts);
// Appends, or holds an encrypted translation whose message is not stored (it cannot be
// decrypted again later); a cleartext one that does not attach is dropped.
std::optional<XmppMessage> merge_or_hold_translation(
    SQLite::Database& db, const std::string& account, const std::string& chat_id,
    const std::string& target_id, const std::string& sender, const MessageTranslation& translation,
    bool arrived_encrypted, std::int64_t created_ts);
rt::Task<base::Result<std::optional<XmppMessage>>> merge_or_hold_translation(
    Pool pool, std::string account, std::string chat_id, std::string target_id, std::string sender,
    MessageTranslation translation, bool arrived_encrypted, std::int64_t created_ts);
// Applies and deletes the held translations of a just stored message; the message of the last
// one applied.
std::optional<XmppMessage> resolve_pending_translations_for_message(SQLite::Database& db,
                                                                    const std::string& account,
                                                                    const std::string& chat_id,
                                                                    const std::string& target_id);
rt::Task<base::Result<std::optional<XmppMessage>>> resolve_pending_translations_for_message(
    Pool pool, std::string account, std::string chat_id, std::string target_id);

}  // namespace tessarin_data::db::message

namespace tessarin_data::db::translation {

// One contact's language state; the default when the contact has no row.
struct ContactLanguage {
  std::string pinned_lang;
  std::vector<std::string> vcard_langs;
  std::int64_t vcard_fetched_at = 0;
  std::string observed_lang;
  tessarin_core::enums::ChatTranslationMode auto_translate =
      tessarin_core::enums::ChatTranslationMode::Inherit;
  std::string outgoing_lang;
  bool operator==(const ContactLanguage&) const = default;
};

// The pieces between commas, trimmed, empty ones left out.
std::vector<std::string> split_langs(std::string_view text);
// The pinned language, else the first vCard language, else the observed one (each trimmed).
std::optional<std::string> resolved_contact_lang(const ContactLanguage& language);
// The contact's outgoing language, else the fallback (trimmed; possibly empty).
std::string effective_outgoing_lang(const ContactLanguage& language, std::string_view fallback);

ContactLanguage load_contact_language(SQLite::Database& db, const std::string& account,
                                      const std::string& jid);
rt::Task<base::Result<ContactLanguage>> load_contact_language(Pool pool, std::string account,
                                                              std::string jid);

// Single-column updates; each creates the contact's row when missing.
void set_pinned_lang(SQLite::Database& db, const std::string& account, const std::string& jid,
                     const std::string& lang);
void set_auto_translate(SQLite::Database& db, const std::string& account, const std::string& jid,
                        tessarin_core::enums::ChatTranslationMode mode);
void set_outgoing_lang(SQLite::Database& db, const std::string& account, const std::string& jid,
                       const std::string& lang);
void record_vcard_langs(SQLite::Database& db, const std::string& account, const std::string& jid,
                        const std::vector<std::string>& langs, std::int64_t now);
void record_observed_lang(SQLite::Database& db, const std::string& account, const std::string& jid,
                          const std::string& lang, std::int64_t now);

}  // namespace tessarin_data::db::translation
