/*
 * Stores translations of chat messages inside the message's own row and keeps a language row for
 * each contact of an account. An incoming translation goes through merge_or_hold_translation,
 * which tries to append it to its message and parks it in pending_message_translations if that
 * fails and it arrived encrypted. After the message is stored,
 * resolve_pending_translations_for_message has to be called for its id; it replays the parked rows
 * through the same append step and then deletes them. The second half upserts columns of
 * contact_language and reads them back to choose a language. The Pool overloads run their
 * synchronous namesakes on a pooled connection.
 */
#include "tessarin_data/db/message_translation.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "tessarin_core/json_form.hpp"
#include "tessarin_core/models/json.hpp"
#include "tessarin_core/models/json_codec.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/message_pool.hpp"
#include "tessarin_data/db/message_row.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::message {

namespace json_form = tessarin_core::json_form;

namespace {

using SortedJson = nlohmann::json;

// Works on the text of the encryption_state column. DecryptionError and EncryptedTimeMismatch
// count as encrypted too, so a cleartext translation cannot attach to such messages either; any
// other word counts as not encrypted.
bool is_encrypted_word(const std::string& word) {
  return word == "Encrypted" || word == "DecryptionError" || word == "EncryptedTimeMismatch";
}

}  // namespace

// Parses media_meta, changes at most the keys "translations" and "lang", and writes the whole JSON
// back, so the other keys of a readable object survive. None comes back both when no row matches
// and when the encryption check refuses, and callers cannot tell the two apart.
std::optional<XmppMessage> append_message_translation(
    SQLite::Database& db, const std::string& account, const std::string& chat_id,
    const std::string& target_id, const std::string& sender, const MessageTranslation& translation,
    bool arrived_encrypted) {
  struct Target {
    std::string uid;
    std::optional<std::string> meta;
    std::string encryption_state;
  };
  // The target id may be a uid, a stanza id or an origin id. The last two must be non-empty, since
  // an empty target id would otherwise match every row that lacks them. Requiring the sender keeps
  // one participant from translating another's message.
  auto target = sql::first(
      db,
      "SELECT uid, media_meta, encryption_state FROM messages WHERE account = ?1"
      " AND chat_id = ?2 AND sender = ?3 AND (uid = ?4 OR (stanza_id = ?4 AND stanza_id != '')"
      " OR (origin_id = ?4 AND origin_id != '')) AND msg_type = 'Text' LIMIT 1",
      [](SQLite::Statement& row) {
        return Target{sql::text(row, 0), sql::optional_text(row, 1), sql::text(row, 2)};
      },
      account, chat_id, sender, target_id);
  if (!target) return std::nullopt;
  // Only this direction is refused: a translation that arrived encrypted may attach to a cleartext
  // message.
  if (!arrived_encrypted && is_encrypted_word(target->encryption_state)) {
    base::log::warn(kLogTarget, "cleartext translation for encrypted {} in {} rejected", target_id,
                    chat_id);
    return std::nullopt;
  }
  SortedJson meta = SortedJson::object();
  if (target->meta) {
    // The false argument turns parse exceptions off. Broken JSON then yields a discarded value,
    // which is not an object, so meta stays empty and the update below replaces the stored text.
    auto parsed = SortedJson::parse(*target->meta, nullptr, false);
    if (parsed.is_object()) meta = std::move(parsed);
  }
  std::vector<MessageTranslation> list;
  if (auto it = meta.find("translations"); it != meta.end()) {
    // A list that does not decode counts as empty, and the new translation becomes its only entry.
    auto decoded = json_form::decode<std::vector<MessageTranslation>>(json_form::Value(*it));
    if (decoded) list = std::move(*decoded);
  }
  // Equality covers the whole translation, not just the language: two different German texts are
  // both kept, while an exact repeat is not added again.
  if (std::ranges::find(list, translation) == list.end()) list.push_back(translation);
  meta["translations"] = SortedJson(json_form::encode(list));
  auto lang = meta.find("lang");
  const bool has_lang =
      lang != meta.end() && lang->is_string() && !lang->get<std::string>().empty();
  if (!has_lang && !translation.source_lang.empty()) meta["lang"] = translation.source_lang;
  // Keyed by the uid from the row, because target_id may have matched as a stanza or origin id.
  // The replace handler substitutes invalid UTF-8; the default one would throw from dump.
  sql::execute(db, "UPDATE messages SET media_meta = ?3 WHERE account = ?1 AND uid = ?2", account,
               target->uid, meta.dump(-1, ' ', false, SortedJson::error_handler_t::replace));
  return load_message_by_id(db, account, chat_id, target->uid);
}

void store_pending_translation(SQLite::Database& db, const std::string& account,
                               const std::string& chat_id, const std::string& target_id,
                               const std::string& sender, const MessageTranslation& translation,
                               std::int64_t created_ts) {
  sql::execute(db,
               "INSERT OR REPLACE INTO pending_message_translations (account, chat_id, target_id,"
               " sender, lang, translation_json, created_ts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
               account, chat_id, target_id, sender, translation.lang,
               tessarin_core::models::to_json(translation), created_ts);
}

// Any failed append of an encrypted translation is held, not just one for an absent message: a
// wrong sender or a message that is not text leads here as well.
std::optional<XmppMessage> merge_or_hold_translation(
    SQLite::Database& db, const std::string& account, const std::string& chat_id,
    const std::string& target_id, const std::string& sender, const MessageTranslation& translation,
    bool arrived_encrypted, std::int64_t created_ts) {
  auto message = append_message_translation(db, account, chat_id, target_id, sender, translation,
                                            arrived_encrypted);
  if (!message && arrived_encrypted) {
    store_pending_translation(db, account, chat_id, target_id, sender, translation, created_ts);
  }
  return message;
}

// Returns the message as reloaded after the last successful append, so it carries the earlier ones
// too. None means that nothing was held or nothing attached.
std::optional<XmppMessage> resolve_pending_translations_for_message(SQLite::Database& db,
                                                                    const std::string& account,
                                                                    const std::string& chat_id,
                                                                    const std::string& target_id) {
  struct Held {
    std::string sender;
    std::string json;
  };
  const auto held = sql::collect(
      db,
      "SELECT sender, translation_json FROM pending_message_translations WHERE account = ?1"
      " AND chat_id = ?2 AND target_id = ?3 ORDER BY rowid",
      [](SQLite::Statement& row) {
        return Held{sql::text(row, 0), sql::text(row, 1)};
      },
      account, chat_id, target_id);
  std::optional<XmppMessage> last;
  for (const auto& item : held) {
    auto translation = tessarin_core::models::from_json<MessageTranslation>(item.json);
    // An unreadable row is skipped so that it does not block the others; the delete below still
    // removes it.
    if (!translation) continue;
    // Passing true matches how rows get here: merge_or_hold_translation holds only translations
    // that arrived encrypted. Each is matched against its own stored sender.
    if (auto message = append_message_translation(db, account, chat_id, target_id, item.sender,
                                                  *translation, true)) {
      last = std::move(message);
    }
  }
  // Deletes by target, whatever the outcome, so rows that did not attach are gone as well. Calling
  // this before the message is stored would therefore lose them.
  sql::execute(db,
               "DELETE FROM pending_message_translations WHERE account = ?1 AND chat_id = ?2"
               " AND target_id = ?3",
               account, chat_id, target_id);
  return last;
}

// The parameters are taken by value and copied into the closure, so the work on the pool does not
// depend on the caller's strings. The Database argument selects the synchronous overload.
rt::Task<base::Result<std::optional<XmppMessage>>> merge_or_hold_translation(
    Pool pool, std::string account, std::string chat_id, std::string target_id, std::string sender,
    MessageTranslation translation, bool arrived_encrypted, std::int64_t created_ts) {
  return detail::on_pool(pool, [=](SQLite::Database& db) {
    return merge_or_hold_translation(db, account, chat_id, target_id, sender, translation,
                                     arrived_encrypted, created_ts);
  });
}

rt::Task<base::Result<std::optional<XmppMessage>>> resolve_pending_translations_for_message(
    Pool pool, std::string account, std::string chat_id, std::string target_id) {
  return detail::on_pool(pool, [=](SQLite::Database& db) {
    return resolve_pending_translations_for_message(db, account, chat_id, target_id);
  });
}

}  // namespace tessarin_data::db::message

namespace tessarin_data::db::translation {

namespace enums = tessarin_core::enums;

// For " de, ,fr ,," the pieces are " de", " ", "fr ", "" and "", which leaves "de" and "fr".
std::vector<std::string> split_langs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further comma find gives npos, which min cuts to the text's size; start then
    // becomes size + 1 and ends the loop.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    auto piece = base::trim_white_space(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

// Blank candidates are passed over, so a pinned language of only spaces falls through to the vCard
// list, which is tried in its stored order.
std::optional<std::string> resolved_contact_lang(const ContactLanguage& language) {
  // Holds pointers into language to avoid copying; the result is a fresh string, so nothing refers
  // to them after the return.
  std::vector<const std::string*> candidates{&language.pinned_lang};
  for (const auto& lang : language.vcard_langs) candidates.push_back(&lang);
  candidates.push_back(&language.observed_lang);
  for (const std::string* candidate : candidates) {
    auto trimmed = base::trim_white_space(*candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Does not consult the pinned, vCard or observed languages; only a non-blank outgoing_lang beats
// the fallback.
std::string effective_outgoing_lang(const ContactLanguage& language, std::string_view fallback) {
  auto own = base::trim_white_space(language.outgoing_lang);
  return std::string(own.empty() ? base::trim_white_space(fallback) : own);
}

ContactLanguage load_contact_language(SQLite::Database& db, const std::string& account,
                                      const std::string& jid) {
  return sql::first(
             db,
             "SELECT pinned_lang, vcard_langs, vcard_fetched_at, observed_lang,"
             " auto_translate, outgoing_lang FROM contact_language WHERE account = ?1"
             " AND jid = ?2",
             [](SQLite::Statement& row) {
               // Filled by position, so the order of the selected columns must follow the order of
               // the fields in ContactLanguage. An auto_translate word that does not parse reads
               // as Inherit.
               return ContactLanguage{
                   sql::text(row, 0),
                   split_langs(sql::text(row, 1)),
                   sql::integer(row, 2),
                   sql::text(row, 3),
                   enums::parse_protocol<enums::ChatTranslationMode>(sql::text(row, 4))
                       .value_or(enums::ChatTranslationMode::Inherit),
                   sql::text(row, 5)};
             },
             account, jid)
      .value_or(ContactLanguage{});
}

rt::Task<base::Result<ContactLanguage>> load_contact_language(Pool pool, std::string account,
                                                              std::string jid) {
  return message::detail::on_pool(
      pool, [=](SQLite::Database& db) { return load_contact_language(db, account, jid); });
}

// The conflict branch names only its own column, so the contact's other settings survive. The
// setters below work the same way and can be called in any order.
void set_pinned_lang(SQLite::Database& db, const std::string& account, const std::string& jid,
                     const std::string& lang) {
  sql::execute(db,
               "INSERT INTO contact_language (account, jid, pinned_lang) VALUES (?1, ?2, ?3)"
               " ON CONFLICT (account, jid) DO UPDATE SET pinned_lang = excluded.pinned_lang",
               account, jid, lang);
}

void set_auto_translate(SQLite::Database& db, const std::string& account, const std::string& jid,
                        enums::ChatTranslationMode mode) {
  sql::execute(db,
               "INSERT INTO contact_language (account, jid, auto_translate) VALUES (?1, ?2, ?3)"
               " ON CONFLICT (account, jid) DO UPDATE SET auto_translate = excluded.auto_translate",
               account, jid, enums::as_protocol(mode));
}

void set_outgoing_lang(SQLite::Database& db, const std::string& account, const std::string& jid,
                       const std::string& lang) {
  sql::execute(db,
               "INSERT INTO contact_language (account, jid, outgoing_lang) VALUES (?1, ?2, ?3)"
               " ON CONFLICT (account, jid) DO UPDATE SET outgoing_lang = excluded.outgoing_lang",
               account, jid, lang);
}

// Joins with commas, the form split_langs takes apart on loading: {"de", "fr"} is stored as
// "de,fr". A language containing a comma would come back as two. An empty list still records now,
// so a fetch that found nothing differs from none at all.
void record_vcard_langs(SQLite::Database& db, const std::string& account, const std::string& jid,
                        const std::vector<std::string>& langs, std::int64_t now) {
  std::string joined;
  for (const auto& lang : langs) joined += (joined.empty() ? "" : ",") + lang;
  sql::execute(db,
               "INSERT INTO contact_language (account, jid, vcard_langs, vcard_fetched_at)"
               " VALUES (?1, ?2, ?3, ?4) ON CONFLICT (account, jid) DO UPDATE SET"
               " vcard_langs = excluded.vcard_langs, vcard_fetched_at = excluded.vcard_fetched_at",
               account, jid, joined, now);
}

// Overwrites the previous observation regardless of its time. observed_at is stored but is not
// part of what load_contact_language returns.
void record_observed_lang(SQLite::Database& db, const std::string& account, const std::string& jid,
                          const std::string& lang, std::int64_t now) {
  sql::execute(db,
               "INSERT INTO contact_language (account, jid, observed_lang, observed_at)"
               " VALUES (?1, ?2, ?3, ?4) ON CONFLICT (account, jid) DO UPDATE SET"
               " observed_lang = excluded.observed_lang, observed_at = excluded.observed_at",
               account, jid, lang, now);
}

}  // namespace tessarin_data::db::translation
