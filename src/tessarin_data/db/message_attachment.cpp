/*
 * Merges caption messages into the messages they refer to and holds those that come before their
 * target. A new attachment is stored as a row first; then its caption is written into the target's
 * media_meta and the row is marked attached, or a copy goes into pending_message_attachments. Held
 * copies are retried when a Location arrives or when a chat or account is flushed, and pruning
 * turns the old ones into ordinary messages. The resolve and flush functions all end in
 * resolve_pending_message_attachment_for_target, which deletes a held row only after its merge.
 * The pool overloads at the end run the same functions on a pooled connection.
 */
#include "tessarin_data/db/message_attachment.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "tessarin_core/models/json.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/message_pool.hpp"
#include "tessarin_data/db/message_row.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::message {

using tessarin_core::enums::MessageType;

namespace {

std::string first_text(SQLite::Statement& row) {
  return sql::text(row, 0);
}

// One held row, copied out of the statement so that the merge loop can update and delete after the
// read has finished.
struct HeldAttachment {
  std::string message_id;
  std::string caption;
  std::string message_json;
};

// The author of a held attachment, from its stored message; an unreadable one has no sender.
SupersessionAuthor held_author(const std::string& message_json) {
  auto message = tessarin_core::models::from_json<XmppMessage>(message_json);
  return message ? author_of(*message) : SupersessionAuthor{};
}

}  // namespace

// The query in set_message_caption spells out the same five types as text, so a change here has to
// be made there too.
bool is_captionable(MessageType type) {
  return type == MessageType::Location || type == MessageType::Image ||
         type == MessageType::Video || type == MessageType::Document ||
         type == MessageType::Contact;
}

std::optional<std::string> set_message_caption(SQLite::Database& db, const std::string& account,
                                               const std::string& chat_id,
                                               const std::string& target_id,
                                               const std::string& caption,
                                               const SupersessionAuthor& author) {
  struct Target {
    std::string uid;
    std::optional<std::string> meta;
  };
  // The id may be the target's uid, stanza_id or origin_id. The checks for empty strings keep an
  // empty id from matching rows that lack a stanza_id or origin_id. The author check is part of
  // the WHERE clause, so a wrong author looks just like a missing target: no row. The text is the
  // same on every call and is therefore built once.
  static const std::string text =
      "SELECT uid, media_meta FROM messages WHERE account = ?1 AND chat_id = ?2"
      " AND (uid = ?3 OR (stanza_id = ?3 AND stanza_id != '') OR (origin_id = ?3"
      " AND origin_id != '')) AND msg_type IN ('Location', 'Image', 'Video', 'Document',"
      " 'Contact') AND " +
      detail::author_check_sql("?1", "?4", "?5", "?6") + " LIMIT 1";
  auto target = sql::first(
      db, text.c_str(),
      [](SQLite::Statement& row) {
        return Target{sql::text(row, 0), sql::optional_text(row, 1)};
      },
      account, chat_id, target_id, author.sender, author.is_self, author.occupant_id);
  if (!target) return std::nullopt;
  nlohmann::json meta = nlohmann::json::object();
  if (target->meta) {
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object. Such
    // metadata, or valid JSON of another kind, is replaced by a fresh object, so "not json"
    // becomes {"caption":"..."}, while the other keys of a proper object survive.
    auto parsed = nlohmann::json::parse(*target->meta, nullptr, false);
    if (parsed.is_object()) meta = std::move(parsed);
  }
  meta["caption"] = caption;
  // The replace handler substitutes invalid UTF-8 in the caption; the default handler would throw
  // and lose the whole merge.
  sql::execute(db, "UPDATE messages SET media_meta = ?3 WHERE account = ?1 AND uid = ?2", account,
               target->uid, meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return target->uid;
}

// A non-empty attached_to also takes the row out of last_message_per_chat. This is a plain UPDATE,
// so it does nothing when the attachment has no row yet.
void mark_message_attached(SQLite::Database& db, const std::string& account, const std::string& uid,
                           const std::string& target_uid) {
  sql::execute(db, "UPDATE messages SET attached_to = ?3 WHERE account = ?1 AND uid = ?2", account,
               uid, target_uid);
}

void store_pending_message_attachment(SQLite::Database& db, const std::string& account,
                                      const std::string& chat_id, const std::string& target_id,
                                      const XmppMessage& attachment, std::int64_t now) {
  // The copy exists so that the sender's photo can be dropped before the message is serialized
  // into the held row.
  XmppMessage stored = attachment;
  stored.sender_photo.clear();
  // Holding the same message again updates its row in place: the target, caption and JSON are
  // replaced and created_ts starts its age anew, but the rowid stays, and with it the place in the
  // merge order.
  sql::execute(db,
               "INSERT INTO pending_message_attachments (account, chat_id, target_id, message_id,"
               " caption, message_json, created_ts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
               " ON CONFLICT (account, chat_id, message_id) DO UPDATE SET"
               " target_id = excluded.target_id, caption = excluded.caption,"
               " message_json = excluded.message_json, created_ts = excluded.created_ts",
               account, chat_id, target_id, attachment.id, attachment.text,
               tessarin_core::models::to_json(stored), now);
}

AppliedMessageAttachment store_or_apply_message_attachment(SQLite::Database& db,
                                                           const std::string& account,
                                                           const XmppMessage& attachment,
                                                           const std::string& target_id) {
  if (target_id.empty()) return {};
  // The row has to exist before the merge, because mark_message_attached only updates. It also
  // means that an attachment which finds no target is already stored as a message while it is
  // held.
  insert_message(db, account, attachment);
  const std::string chat_id = attachment.chat_id.str();
  if (auto uid = set_message_caption(db, account, chat_id, target_id, attachment.text,
                                     author_of(attachment))) {
    mark_message_attached(db, account, attachment.id, *uid);
    // The target is loaded after the caption was written, so the caller gets it with the new
    // caption.
    return {{{load_message_by_id(db, account, chat_id, *uid), chat_id, target_id, attachment.id,
              attachment.text}},
            true};
  }
  // No caption was written, yet the id resolves: the target is stored but has another type or
  // another author. Waiting would not change that, so nothing is held and the attachment stays a
  // message of its own.
  if (resolve_message_uid(db, account, chat_id, target_id)) return {};
  store_pending_message_attachment(db, account, chat_id, target_id, attachment,
                                   tessarin_core::time::now_unix());
  // This goes through everything held for the target id, so the result may include entries held
  // earlier. An empty result means the attachment now waits.
  auto resolved = resolve_pending_message_attachment_for_target(db, account, chat_id, target_id);
  const bool consumed = !resolved.empty();
  return {std::move(resolved), consumed};
}

std::vector<ResolvedAttachment> resolve_pending_message_attachment_for_target(
    SQLite::Database& db, const std::string& account, const std::string& chat_id,
    const std::string& target_id) {
  // The order matters because each merge overwrites the caption: with "first" and "second" held in
  // that order, both rows end up attached and the target shows "second".
  const auto held = sql::collect(
      db,
      "SELECT message_id, caption, message_json FROM pending_message_attachments"
      " WHERE account = ?1 AND chat_id = ?2 AND target_id = ?3 ORDER BY rowid",
      [](SQLite::Statement& row) {
        return HeldAttachment{sql::text(row, 0), sql::text(row, 1), sql::text(row, 2)};
      },
      account, chat_id, target_id);
  std::vector<ResolvedAttachment> out;
  for (const auto& item : held) {
    auto uid = set_message_caption(db, account, chat_id, target_id, item.caption,
                                   held_author(item.message_json));
    // One held by someone other than the target's author (or unreadable) stays held; it must
    // not keep the genuine ones after it from their target.
    if (!uid) continue;
    mark_message_attached(db, account, item.message_id, *uid);
    // Account, chat and message id are the same key the upsert in store_pending_message_attachment
    // conflicts on, so this removes exactly the merged entry.
    sql::execute(db,
                 "DELETE FROM pending_message_attachments WHERE account = ?1 AND chat_id = ?2"
                 " AND message_id = ?3",
                 account, chat_id, item.message_id);
    out.push_back({load_message_by_id(db, account, chat_id, *uid), chat_id, target_id,
                   item.message_id, item.caption});
  }
  return out;
}

std::vector<ResolvedAttachment> resolve_pending_message_attachments_for_message(
    SQLite::Database& db, const std::string& account, const XmppMessage& message) {
  std::vector<ResolvedAttachment> out;
  // Captions held for the other captionable types are not looked up here; they wait for a flush of
  // the chat or account.
  if (message.msg_type != MessageType::Location) return out;
  const std::string chat_id = message.chat_id.str();
  // A held caption may name its target by any of the message's ids, so each one is tried. Merged
  // entries are deleted at once and cannot come back under a second id.
  for (const auto& id : candidate_ids(message)) {
    for (auto& record : resolve_pending_message_attachment_for_target(db, account, chat_id, id)) {
      out.push_back(std::move(record));
    }
  }
  return out;
}

std::vector<ResolvedAttachment> flush_pending_message_attachments_for_chat(
    SQLite::Database& db, const std::string& account, const std::string& chat_id) {
  // The targets are read in full before merging starts, since merging deletes from this same
  // table. A target that is still not stored simply yields nothing and keeps its entries.
  const auto targets = sql::collect(db,
                                    "SELECT DISTINCT target_id FROM pending_message_attachments"
                                    " WHERE account = ?1 AND chat_id = ?2",
                                    first_text, account, chat_id);
  std::vector<ResolvedAttachment> out;
  for (const auto& target : targets) {
    for (auto& record :
         resolve_pending_message_attachment_for_target(db, account, chat_id, target)) {
      out.push_back(std::move(record));
    }
  }
  return out;
}

std::vector<ResolvedAttachment> flush_pending_message_attachments_for_account(
    SQLite::Database& db, const std::string& account) {
  const auto chats = sql::collect(
      db, "SELECT DISTINCT chat_id FROM pending_message_attachments WHERE account = ?1", first_text,
      account);
  std::vector<ResolvedAttachment> out;
  for (const auto& chat_id : chats) {
    for (auto& record : flush_pending_message_attachments_for_chat(db, account, chat_id)) {
      out.push_back(std::move(record));
    }
  }
  return out;
}

std::vector<XmppMessage> prune_pending_message_attachments(SQLite::Database& db,
                                                           const std::string& account,
                                                           std::int64_t max_age, std::int64_t now) {
  struct Old {
    std::string chat_id;
    std::string message_id;
    std::string message_json;
  };
  // The comparison is strict: with now 1000000 and max_age 604800 the limit is 395200, and an
  // entry created exactly then is kept.
  const auto old = sql::collect(
      db,
      "SELECT chat_id, message_id, message_json FROM pending_message_attachments"
      " WHERE account = ?1 AND created_ts < ?2 ORDER BY rowid",
      [](SQLite::Statement& row) {
        return Old{sql::text(row, 0), sql::text(row, 1), sql::text(row, 2)};
      },
      account, now - max_age);
  std::vector<XmppMessage> released;
  for (const auto& item : old) {
    auto message = tessarin_core::models::from_json<XmppMessage>(item.message_json);
    // An unreadable entry is logged and still deleted below; otherwise every later prune would
    // meet it again.
    if (!message) {
      base::log::warn(kLogTarget, "pending attachment {} in {} is unreadable, dropping: {}",
                      item.message_id, item.chat_id, message.error().to_string());
    } else if (insert_message(db, account, *message)) {
      released.push_back(std::move(*message));
    }
    sql::execute(db,
                 "DELETE FROM pending_message_attachments WHERE account = ?1 AND chat_id = ?2"
                 " AND message_id = ?3",
                 account, item.chat_id, item.message_id);
  }
  return released;
}

rt::Task<base::Result<AppliedMessageAttachment>> store_or_apply_message_attachment(
    Pool pool, std::string account, XmppMessage attachment, std::string target_id) {
  // This function is not a coroutine, so its parameters are gone once it returns the task. The
  // lambda must own the values it uses, here and in the overloads below.
  return detail::on_pool(pool, [account = std::move(account), attachment = std::move(attachment),
                                target_id = std::move(target_id)](SQLite::Database& db) {
    return store_or_apply_message_attachment(db, account, attachment, target_id);
  });
}

rt::Task<base::Result<std::vector<ResolvedAttachment>>>
resolve_pending_message_attachments_for_message(Pool pool, std::string account,
                                                XmppMessage message) {
  return detail::on_pool(
      pool, [account = std::move(account), message = std::move(message)](SQLite::Database& db) {
        return resolve_pending_message_attachments_for_message(db, account, message);
      });
}

rt::Task<base::Result<std::vector<ResolvedAttachment>>> flush_pending_message_attachments_for_chat(
    Pool pool, std::string account, std::string chat_id) {
  return detail::on_pool(pool, [=](SQLite::Database& db) {
    return flush_pending_message_attachments_for_chat(db, account, chat_id);
  });
}

rt::Task<base::Result<std::vector<ResolvedAttachment>>>
flush_pending_message_attachments_for_account(Pool pool, std::string account) {
  return detail::on_pool(pool, [=](SQLite::Database& db) {
    return flush_pending_message_attachments_for_account(db, account);
  });
}

rt::Task<base::Result<std::vector<XmppMessage>>> prune_pending_message_attachments(
    Pool pool, std::string account, std::int64_t max_age) {
  return detail::on_pool(pool, [=](SQLite::Database& db) {
    // The clock is read when the work runs on the connection, not when the task is created, so
    // time spent waiting counts towards the age.
    return prune_pending_message_attachments(db, account, max_age, tessarin_core::time::now_unix());
  });
}

}  // namespace tessarin_data::db::message
