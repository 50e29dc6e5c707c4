/*
 * Applies corrections and retractions to stored messages, and keeps those whose target is not
 * stored yet in two pending tables. A live item goes through update_message_edit or
 * retract_message, which turn the named id into a row uid and let a single UPDATE both check the
 * author and write, so 0 means the target is unknown or the change was refused. The resolve and
 * flush functions feed held rows to those same two functions and delete a held row once its change
 * took effect; a refused one waits for a later attempt or for pruning. A message must be stored
 * before its held items are resolved.
 */
#include "tessarin_data/db/message_correction.hpp"

#include <utility>

#include "tessarin_core/json_form.hpp"
#include "tessarin_core/models/json_codec.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/message_pool.hpp"
#include "tessarin_data/db/message_row.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::message {

using tessarin_core::models::ChatId;
using tessarin_core::models::MessageSender;
using tessarin_core::models::parse_jid;

namespace detail {

// Builds three alternatives joined by OR: own account on an own row, equal occupant ids, or equal
// senders when one side has no occupant id. Two known but different occupant ids close the third
// branch, so a matching nick does not help: author 'occ-eve' with the right nick fails on a row of
// 'occ-ann'. The arguments are pasted into the SQL text, so they must be placeholders such as
// "?6", not values. The outer parentheses let callers put AND or OR next to the result.
std::string author_check_sql(const char* account, const char* sender, const char* is_self,
                             const char* occupant_id) {
  const std::string a(account), s(sender), self(is_self), o(occupant_id);
  return "((" + self + " = 1 AND (is_outgoing = 1 OR origin_id LIKE 'local-%' OR sender = " + a +
         ")) OR (" + o + " != '' AND occupant_id != '' AND occupant_id = " + o + ") OR ((" + o +
         " = '' OR occupant_id = '') AND sender = " + s + "))";
}

}  // namespace detail

namespace {

using Retracted = ResolvedSupersession::Retracted;
using Corrected = ResolvedSupersession::Corrected;

// A row of pending_retractions without its account and chat, which the callers already have as
// arguments.
struct HeldRetraction {
  std::string target_id;
  // Empty for a retraction by the author; when set, retract_message skips the author check.
  std::string retracted_by;
  std::string reason;
  SupersessionAuthor author;
};

struct HeldCorrection {
  std::string target_id;
  std::string new_body;
  SupersessionAuthor author;
};

// A held row keeps its author's occupant id, so that the author check of a room holds for it
// as for a live one; rows held before it was kept (NULL) fall back to the sender.
HeldRetraction read_retraction(SQLite::Statement& row) {
  // Columns are read by position, so both SELECTs that use this reader must keep the order target,
  // retracted_by, reason, then the three author columns.
  return {sql::text(row, 0),
          sql::text(row, 1),
          sql::text(row, 2),
          {sql::text(row, 3), sql::integer(row, 4) != 0, sql::optional_text(row, 5).value_or("")}};
}

// The author columns start at 2 here, one earlier than for a retraction, because there is no
// reason column.
HeldCorrection read_correction(SQLite::Statement& row) {
  return {sql::text(row, 0),
          sql::text(row, 1),
          {sql::text(row, 2), sql::integer(row, 3) != 0, sql::optional_text(row, 4).value_or("")}};
}

// Stores an unknown occupant id as NULL, which the two readers turn back into an empty string, so
// the author check sees the same value for held and live items.
std::optional<std::string> held_occupant_id(const SupersessionAuthor& author) {
  if (author.occupant_id.empty()) return std::nullopt;
  return author.occupant_id;
}

// Applies one held retraction; the record when it retracted the target.
std::optional<ResolvedSupersession> apply_retraction(SQLite::Database& db,
                                                     const std::string& account,
                                                     const std::string& chat_id,
                                                     const HeldRetraction& held) {
  // Zero covers both a target that is still missing and a failed author check. The held row stays
  // in either case, so an item from the wrong author does not end the wait.
  if (retract_message(db, account, chat_id, held.target_id, held.retracted_by, held.reason,
                      held.author) == 0) {
    return std::nullopt;
  }
  // Deleting comes after applying, because an error between the two then leaves an item that can
  // be repeated with the same outcome instead of losing it. The key is the id as it was named,
  // which can differ from the uid of the row it changed.
  sql::execute(db,
               "DELETE FROM pending_retractions WHERE account = ?1 AND chat_id = ?2"
               " AND target_id = ?3",
               account, chat_id, held.target_id);
  return ResolvedSupersession{Retracted{load_message_by_id(db, account, chat_id, held.target_id),
                                        chat_id, held.target_id, held.retracted_by, held.reason}};
}

// Rebuilds just the message fields that update_message_edit reads, so held and live corrections
// share one path. The link metadata stays unset, which that function takes as an order to remove
// the target's preview.
std::optional<ResolvedSupersession> apply_correction(SQLite::Database& db,
                                                     const std::string& account,
                                                     const std::string& chat_id, const ChatId& chat,
                                                     const HeldCorrection& held) {
  XmppMessage correction{.id = held.target_id, .chat_id = chat};
  correction.sender_id = parse_jid<MessageSender>(held.author.sender);
  correction.text = held.new_body;
  correction.is_outgoing = held.author.is_self;
  correction.occupant_id = held.author.occupant_id;
  // A retracted target also gives 0, so its correction remains in the table until it is pruned.
  if (update_message_edit(db, account, correction) == 0) return std::nullopt;
  sql::execute(db,
               "DELETE FROM pending_corrections WHERE account = ?1 AND chat_id = ?2"
               " AND target_id = ?3",
               account, chat_id, held.target_id);
  return ResolvedSupersession{Corrected{load_message_by_id(db, account, chat_id, held.target_id),
                                        chat_id, held.target_id, held.new_body}};
}

}  // namespace

// Being outgoing is what marks a message as the account's own; apply_correction makes the reverse
// mapping when it rebuilds a message from a held author.
SupersessionAuthor author_of(const XmppMessage& message) {
  return {std::string(message.sender_str()), message.is_outgoing, message.occupant_id};
}

int update_message_edit(SQLite::Database& db, const std::string& account,
                        const XmppMessage& correction) {
  const std::string chat_id = correction.chat_id.str();
  auto uid = resolve_message_uid(db, account, chat_id, correction.id);
  if (!uid) return 0;
  std::optional<std::string> link;
  if (correction.link_metadata) {
    link =
        tessarin_core::json_form::dump(tessarin_core::json_form::encode(*correction.link_metadata));
  }
  // The subquery supplies usable JSON: NULL or malformed media_meta becomes '{}', so the JSON
  // functions do not fail on it and other keys of a valid object survive. It exposes just the
  // column meta, which keeps the unqualified names of the author check bound to the updated row.
  // json(?5) stores the link as an object; without it the text would be stored as a quoted string.
  // The retracted = 0 condition keeps a late correction from putting text back into an emptied
  // message.
  static const std::string text =
      "UPDATE messages SET body = ?4, edited = 1, media_meta = CASE WHEN ?5 IS NULL"
      " THEN json_remove(m.meta, '$.link_metadata')"
      " ELSE json_set(m.meta, '$.link_metadata', json(?5)) END"
      " FROM (SELECT CASE WHEN json_valid(media_meta) THEN media_meta ELSE '{}' END AS meta"
      " FROM messages WHERE account = ?1 AND uid = ?2) AS m"
      " WHERE account = ?1 AND uid = ?2 AND chat_id = ?3 AND retracted = 0 AND " +
      detail::author_check_sql("?1", "?6", "?7", "?8");
  return sql::execute(db, text.c_str(), account, *uid, chat_id, correction.text, link,
                      std::string(correction.sender_str()), correction.is_outgoing,
                      correction.occupant_id);
}

int retract_message(SQLite::Database& db, const std::string& account, const std::string& chat_id,
                    const std::string& target_id, const std::string& retracted_by,
                    const std::string& reason, const SupersessionAuthor& author) {
  auto uid = resolve_message_uid(db, account, chat_id, target_id);
  if (!uid) return 0;
  // A non-empty ?4 makes the bracketed condition true without the author check. Rows that are
  // already retracted still match, so a repeat returns 1 again, and the CASE terms stop an empty
  // value in the repeat from erasing a known moderator or reason.
  static const std::string retract =
      "UPDATE messages SET body = '', retracted = 1,"
      " retracted_by = CASE WHEN ?4 != '' THEN ?4 ELSE retracted_by END,"
      " retraction_reason = CASE WHEN ?5 != '' THEN ?5 ELSE retraction_reason END"
      " WHERE account = ?1 AND uid = ?2 AND chat_id = ?3 AND (?4 != '' OR " +
      detail::author_check_sql("?1", "?6", "?7", "?8") + ")";
  const int changed = sql::execute(db, retract.c_str(), account, *uid, chat_id, retracted_by,
                                   reason, author.sender, author.is_self, author.occupant_id);
  if (changed == 0) return 0;
  // Runs after the check for zero rows, so a refused retraction cannot stop a message from being
  // sent. It compares the uid with three id columns, which also reaches a row of the chat that
  // carries it as stanza or origin id. The return value still counts the first UPDATE alone.
  sql::execute(db,
               "UPDATE messages SET send_status = 'Failed' WHERE account = ?1 AND chat_id = ?2"
               " AND (uid = ?3 OR stanza_id = ?3 OR origin_id = ?3)"
               " AND send_status IN ('Queued', 'Pending')",
               account, chat_id, *uid);
  return changed;
}

void store_pending_retraction(SQLite::Database& db, const std::string& account,
                              const std::string& chat_id, const std::string& target_id,
                              const std::string& retracted_by, const std::string& reason,
                              const SupersessionAuthor& author, std::int64_t now) {
  // In the conflict branch, excluded names the new values and a bare column the stored ones.
  // Holding "mod", "spam" at 10 and then two empty strings at 20 leaves "mod", "spam" and 20. The
  // author columns come from the latest call. SQLite accepts this clause only with a unique
  // constraint on the three listed columns.
  sql::execute(db,
               "INSERT INTO pending_retractions (account, chat_id, target_id, retracted_by, reason,"
               " created_ts, author_sender, author_is_self, author_occupant_id)"
               " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
               " ON CONFLICT (account, chat_id, target_id) DO UPDATE SET"
               " retracted_by = CASE WHEN excluded.retracted_by != '' THEN excluded.retracted_by"
               " ELSE retracted_by END,"
               " reason = CASE WHEN excluded.reason != '' THEN excluded.reason ELSE reason END,"
               " created_ts = excluded.created_ts, author_sender = excluded.author_sender,"
               " author_is_self = excluded.author_is_self,"
               " author_occupant_id = excluded.author_occupant_id",
               account, chat_id, target_id, retracted_by, reason, now, author.sender,
               author.is_self, held_occupant_id(author));
}

void store_pending_correction(SQLite::Database& db, const std::string& account,
                              const std::string& chat_id, const std::string& target_id,
                              const std::string& new_body, const SupersessionAuthor& author,
                              std::int64_t now) {
  // Nothing of the earlier correction is kept: body, time and author are replaced together, so the
  // author check is made against the sender of the text that will be applied.
  sql::execute(db,
               "INSERT INTO pending_corrections (account, chat_id, target_id, new_body, created_ts,"
               " author_sender, author_is_self, author_occupant_id)"
               " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"
               " ON CONFLICT (account, chat_id, target_id) DO UPDATE SET"
               " new_body = excluded.new_body, created_ts = excluded.created_ts,"
               " author_sender = excluded.author_sender, author_is_self = excluded.author_is_self,"
               " author_occupant_id = excluded.author_occupant_id",
               account, chat_id, target_id, new_body, now, author.sender, author.is_self,
               held_occupant_id(author));
}

std::vector<ResolvedSupersession> resolve_pending_supersession_for_target(
    SQLite::Database& db, const std::string& account, const std::string& chat_id,
    const std::string& target_id) {
  std::vector<ResolvedSupersession> out;
  if (target_id.empty()) return out;
  auto retraction =
      sql::first(db,
                 "SELECT target_id, retracted_by, reason, author_sender,"
                 " author_is_self, author_occupant_id FROM pending_retractions WHERE account = ?1"
                 " AND chat_id = ?2 AND target_id = ?3",
                 read_retraction, account, chat_id, target_id);
  if (retraction) {
    if (auto applied = apply_retraction(db, account, chat_id, *retraction)) {
      out.push_back(std::move(*applied));
    }
  }
  // Reading the correction second matters: once the retraction has been applied,
  // update_message_edit finds the target retracted and the correction stays held. If the
  // retraction was refused, the correction still gets its own check.
  auto correction =
      sql::first(db,
                 "SELECT target_id, new_body, author_sender, author_is_self,"
                 " author_occupant_id FROM pending_corrections WHERE account = ?1 AND chat_id = ?2"
                 " AND target_id = ?3",
                 read_correction, account, chat_id, target_id);
  if (!correction) return out;
  // The chat id is parsed this late because a retraction needs just its text form; an id that does
  // not parse leaves the correction held and still returns what was applied.
  auto chat = parse_jid<ChatId>(chat_id);
  if (!chat) return out;
  if (auto applied = apply_correction(db, account, chat_id, *chat, *correction)) {
    out.push_back(std::move(*applied));
  }
  return out;
}

std::vector<ResolvedSupersession> resolve_pending_supersessions_for_message(
    SQLite::Database& db, const std::string& account, const XmppMessage& message) {
  std::vector<ResolvedSupersession> out;
  const std::string chat_id = message.chat_id.str();
  // Held items are looked up by the exact id they named, and a sender may have used another id
  // than the one the message is stored under. Retractions held under two ids of one message can
  // give two records, since a retracted row matches again.
  for (const std::string& id : candidate_ids(message)) {
    for (auto& record : resolve_pending_supersession_for_target(db, account, chat_id, id)) {
      out.push_back(std::move(record));
    }
  }
  return out;
}

std::vector<ResolvedSupersession> flush_pending_supersessions_for_chat(SQLite::Database& db,
                                                                       const std::string& account,
                                                                       const std::string& chat_id) {
  std::vector<ResolvedSupersession> out;
  // The rows are collected before the loop, so the deletes in apply_retraction do not run while
  // this SELECT is still being read. An upsert keeps its rowid, so a replaced item holds its first
  // place in the order.
  const auto retractions = sql::collect(db,
                                        "SELECT target_id, retracted_by, reason, author_sender,"
                                        " author_is_self, author_occupant_id"
                                        " FROM pending_retractions"
                                        " WHERE account = ?1 AND chat_id = ?2 ORDER BY rowid",
                                        read_retraction, account, chat_id);
  for (const auto& held : retractions) {
    if (auto applied = apply_retraction(db, account, chat_id, held)) {
      out.push_back(std::move(*applied));
    }
  }
  auto chat = parse_jid<ChatId>(chat_id);
  if (!chat) return out;
  const auto corrections = sql::collect(db,
                                        "SELECT target_id, new_body, author_sender, author_is_self,"
                                        " author_occupant_id FROM pending_corrections"
                                        " WHERE account = ?1"
                                        " AND chat_id = ?2 ORDER BY rowid",
                                        read_correction, account, chat_id);
  // When two held corrections name the same message by different ids, the one later in rowid order
  // is applied last and its body stays.
  for (const auto& held : corrections) {
    if (auto applied = apply_correction(db, account, chat_id, *chat, held)) {
      out.push_back(std::move(*applied));
    }
  }
  return out;
}

std::vector<ResolvedSupersession> flush_pending_supersessions_for_account(
    SQLite::Database& db, const std::string& account) {
  // UNION drops duplicates, so a chat with held items of both kinds is flushed once.
  const auto chats = sql::collect(
      db,
      "SELECT chat_id FROM pending_retractions WHERE account = ?1"
      " UNION SELECT chat_id FROM pending_corrections WHERE account = ?1",
      [](SQLite::Statement& row) { return sql::text(row, 0); }, account);
  std::vector<ResolvedSupersession> out;
  for (const auto& chat_id : chats) {
    for (auto& record : flush_pending_supersessions_for_chat(db, account, chat_id)) {
      out.push_back(std::move(record));
    }
  }
  return out;
}

int prune_pending_supersessions(SQLite::Database& db, const std::string& account,
                                std::int64_t max_age, std::int64_t now) {
  // The comparison is strict: with now 1000 and max_age 100 the cutoff is 900, so an item from 899
  // goes and one from 900 stays.
  const std::int64_t cutoff = now - max_age;
  return sql::execute(db, "DELETE FROM pending_retractions WHERE account = ?1 AND created_ts < ?2",
                      account, cutoff) +
         sql::execute(db, "DELETE FROM pending_corrections WHERE account = ?1 AND created_ts < ?2",
                      account, cutoff);
}

// The lambda owns its values because the parameters are gone once this function returns the task.
// Passing db first selects the synchronous overload, so the call does not come back here.
rt::Task<base::Result<int>> update_message_edit(Pool pool, std::string account,
                                                XmppMessage correction) {
  return detail::on_pool(
      pool, [account = std::move(account), correction = std::move(correction)](
                SQLite::Database& db) { return update_message_edit(db, account, correction); });
}

rt::Task<base::Result<int>> retract_message(Pool pool, std::string account, std::string chat_id,
                                            std::string target_id, std::string retracted_by,
                                            std::string reason, SupersessionAuthor author) {
  return detail::on_pool(pool, [=](SQLite::Database& db) {
    return retract_message(db, account, chat_id, target_id, retracted_by, reason, author);
  });
}

rt::Task<base::Result<void>> store_pending_retraction(Pool pool, std::string account,
                                                      std::string chat_id, std::string target_id,
                                                      std::string retracted_by, std::string reason,
                                                      SupersessionAuthor author) {
  return detail::on_pool(pool, [=](SQLite::Database& db) {
    // The clock is read when the work runs on the pool, so time spent waiting there does not count
    // towards the item's age.
    store_pending_retraction(db, account, chat_id, target_id, retracted_by, reason, author,
                             tessarin_core::time::now_unix());
  });
}

rt::Task<base::Result<void>> store_pending_correction(Pool pool, std::string account,
                                                      std::string chat_id, std::string target_id,
                                                      std::string new_body,
                                                      SupersessionAuthor author) {
  return detail::on_pool(pool, [=](SQLite::Database& db) {
    store_pending_correction(db, account, chat_id, target_id, new_body, author,
                             tessarin_core::time::now_unix());
  });
}

rt::Task<base::Result<std::vector<ResolvedSupersession>>> resolve_pending_supersession_for_target(
    Pool pool, std::string account, std::string chat_id, std::string target_id) {
  return detail::on_pool(pool, [=](SQLite::Database& db) {
    return resolve_pending_supersession_for_target(db, account, chat_id, target_id);
  });
}

rt::Task<base::Result<std::vector<ResolvedSupersession>>> resolve_pending_supersessions_for_message(
    Pool pool, std::string account, XmppMessage message) {
  return detail::on_pool(
      pool, [account = std::move(account), message = std::move(message)](SQLite::Database& db) {
        return resolve_pending_supersessions_for_message(db, account, message);
      });
}

rt::Task<base::Result<std::vector<ResolvedSupersession>>> flush_pending_supersessions_for_chat(
    Pool pool, std::string account, std::string chat_id) {
  return detail::on_pool(pool, [=](SQLite::Database& db) {
    return flush_pending_supersessions_for_chat(db, account, chat_id);
  });
}

rt::Task<base::Result<std::vector<ResolvedSupersession>>> flush_pending_supersessions_for_account(
    Pool pool, std::string account) {
  return detail::on_pool(pool, [=](SQLite::Database& db) {
    return flush_pending_supersessions_for_account(db, account);
  });
}

rt::Task<base::Result<int>> prune_pending_supersessions(Pool pool, std::string account,
                                                        std::int64_t max_age) {
  return detail::on_pool(pool, [=](SQLite::Database& db) {
    return prune_pending_supersessions(db, account, max_age, tessarin_core::time::now_unix());
  });
}

}  // namespace tessarin_data::db::message
