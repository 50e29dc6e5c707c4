/*
 * Brings a chat's row up to date with one message: group flag, mention, preview, time and closed
 * state, followed by a fresh unread count. The name, the mention and the earlier count are read
 * first, then a single upsert applies them, and the recount comes last because it has to follow
 * the write. Client feedback takes a separate path that leaves an existing row as it is. The
 * overload on a connection does the work, and the one on a pool runs it.
 */
#include "tessarin_data/db/chat_record.hpp"

#include <utility>

#include "tessarin_core/enums.hpp"
#include "tessarin_data/db/chat_detail.hpp"
#include "tessarin_data/db/muc.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_data/notify.hpp"

namespace tessarin_data::db::chat {
namespace {

namespace enums = tessarin_core::enums;
using tessarin_core::models::XmppMessage;

// The group flag the message decides: given, else from its sender; none without a sender.
std::optional<bool> group_flag(const XmppMessage& message, std::optional<bool> is_group) {
  // None and false differ later on: none keeps the stored flag on an update and becomes 0 on an
  // insert, while false writes 0 in both cases.
  if (is_group) return is_group;
  if (!message.sender_id) return std::nullopt;
  return message.sender_id->raw() != nullptr;
}

bool mentions_user(SQLite::Database& db, const std::string& account, const std::string& chat_id,
                   const XmppMessage& message) {
  // The outer optional is none without a group row, the inner one when the column is NULL; both
  // end as no nickname.
  auto own_nick =
      sql::first(
          db, "SELECT room_nick FROM chats WHERE account = ?1 AND id = ?2 AND is_group = 1 LIMIT 1",
          [](SQLite::Statement& row) { return sql::optional_text(row, 0); }, account, chat_id)
          .value_or(std::nullopt);
  // An empty nickname is treated like a missing one, so the mention check is not given '' as the
  // user's name.
  if (own_nick && own_nick->empty()) own_nick.reset();
  const std::string sender_nick =
      message.sender_id ? message.sender_id->nick().value_or(std::string()) : std::string();
  // A room whose context cannot be read is judged by the message alone.
  notify::MucMentionContext context;
  // Catches database errors alone, so that a failed context read does not stop the message from
  // being recorded. Other exceptions pass through.
  try {
    context = muc::load_muc_mention_context(db, account, chat_id, own_nick.value_or(std::string()),
                                            sender_nick);
  } catch (const SQLite::Exception&) {
    context = {};
  }
  return notify::should_notify_on_mention(message, own_nick, account, account, context);
}

// None tells a missing row from one with a count of 0; the caller derives `created` from it.
std::optional<std::int64_t> stored_unread(SQLite::Database& db, const std::string& account,
                                          const std::string& chat_id) {
  return sql::first(
      db, "SELECT unread_count FROM chats WHERE account = ?1 AND id = ?2 LIMIT 1",
      [](SQLite::Statement& row) { return sql::integer(row, 0); }, account, chat_id);
}

ChatRecordOutcome record_feedback(SQLite::Database& db, const std::string& account,
                                  const std::string& chat_id, const XmppMessage& message,
                                  std::optional<bool> group) {
  auto stored = sql::first(
      db, "SELECT unread_count, has_mention FROM chats WHERE account = ?1 AND id = ?2 LIMIT 1",
      [](SQLite::Statement& row) {
        return ChatRecordOutcome{.unread_count = sql::integer(row, 0),
                                 .has_mention = sql::integer(row, 1) != 0};
      },
      account, chat_id);
  // An existing row is reported as it stands, without touching its preview, time or counts.
  if (stored) return *stored;
  const std::string name = detail::name_on(db, account, message.chat_id, false);
  // The insert gives no preview, time or unread values, so those columns take their defaults. If
  // it is ignored, no row is counted and `created` stays false.
  const int inserted = sql::execute(
      db, "INSERT OR IGNORE INTO chats (id, account, name, is_group) VALUES (?1, ?2, ?3, ?4)",
      chat_id, account, name, group.value_or(false));
  return ChatRecordOutcome{.created = inserted > 0};
}

}  // namespace

// Later and equal times are treated differently. With a stored `last_ts` of 100, a message at 90
// leaves the preview alone, one at 100 replaces it, and one at 101 also reopens a closed
// one-to-one chat. A closed group stays closed. A row without a time counts as -1, so even a
// message at 0 sets its preview.
ChatRecordOutcome record_chat_from_message(SQLite::Database& db, const std::string& account,
                                           const XmppMessage& message, std::optional<bool> is_group,
                                           bool count_as_new) {
  const std::string chat_id = message.chat_id.str();
  const std::optional<bool> group = group_flag(message, is_group);
  // Has to return before the upsert below, which would make the feedback the chat's preview.
  if (message.is_client_feedback) return record_feedback(db, account, chat_id, message, group);

  const std::string name = detail::name_on(db, account, message.chat_id, false);
  // Gates the mention alone: an outgoing or already read message, or one without a positive time,
  // still updates the preview but cannot set the mention flag.
  const bool is_new = count_as_new && !message.is_outgoing &&
                      message.read_receipt != enums::ReadReceipt::Read &&
                      message.timestamp_unix > 0;
  // The lookups for a mention run only for a new message known to belong to a group; an undecided
  // group flag counts as no group here.
  const bool mention =
      is_new && group.value_or(false) && mentions_user(db, account, chat_id, message);
  // Taken before the upsert, since afterwards the row exists in any case and `created` could not
  // be told.
  const std::optional<std::int64_t> before = stored_unread(db, account, chat_id);
  // All SET expressions read the row as it was: the preview, the reopening and the mention
  // compare the message with the stored time and boundary.
  sql::execute(db,
               "INSERT INTO chats (id, account, name, is_group, has_mention, last_message,"
               " last_message_type, last_ts) VALUES (?1, ?2, ?3, COALESCE(?4, 0), ?5, ?6, ?7, ?8)"
               " ON CONFLICT(account, id) DO UPDATE SET"
               " name = " TESSARIN_CHAT_NAME_RULE
               ","
               " is_group = COALESCE(?4, chats.is_group),"
               " has_mention = CASE WHEN ?9 AND ?8 > COALESCE(chats.last_read_ts, 0)"
               " THEN MAX(chats.has_mention, ?5) ELSE chats.has_mention END,"
               " last_message = CASE WHEN ?8 >= COALESCE(chats.last_ts, -1) THEN ?6"
               " ELSE chats.last_message END,"
               " last_message_type = CASE WHEN ?8 >= COALESCE(chats.last_ts, -1) THEN ?7"
               " ELSE chats.last_message_type END,"
               " last_ts = CASE WHEN ?8 >= COALESCE(chats.last_ts, -1) THEN ?8"
               " ELSE chats.last_ts END,"
               " closed = CASE WHEN chats.is_group = 1 THEN chats.closed"
               " WHEN ?8 > COALESCE(chats.last_ts, -1) THEN 0 ELSE chats.closed END",
               chat_id, account, name, group, mention, message.text,
               enums::variant_name(message.msg_type), message.timestamp_unix, is_new);
  const UnreadCount recount = detail::recount_on(db, account, chat_id);
  // For an existing row the counts are compared, so 2 before and 3 now is a change. For a new row
  // anything but 0 is one.
  return ChatRecordOutcome{
      .unread_count = recount.count,
      .unread_changed = before ? *before != recount.count : recount.count != 0,
      .has_mention = recount.has_mention,
      .created = !before,
  };
}

// The message and the account are held by value in the coroutine frame, which keeps the references
// in the lambda valid until the pool has run it.
rt::Task<base::Result<ChatRecordOutcome>> record_chat_from_message(
    Pool pool, std::string account, tessarin_core::models::XmppMessage message,
    std::optional<bool> is_group, bool count_as_new) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<ChatRecordOutcome> {
    return record_chat_from_message(db, account, message, is_group, count_as_new);
  });
}

}  // namespace tessarin_data::db::chat
