/*
 * Reads chat rows, joined with roster, bookmark, presence and newest message data, into XmppChat
 * records, and writes the few chat columns that a user sets. A list query's rows pass through a
 * map from column names to positions and then into one record each. Bookmarked autojoin rooms that
 * have no chat row yet are read by a second, smaller query and added after them. Avatars come
 * last, in a separate step once the rows have been read, because that step takes the pool and not
 * a connection. A failed avatar lookup fails the whole load.
 */
#include "tessarin_data/db/chat_list.hpp"

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "tessarin_core/format.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/db/chat_detail.hpp"
#include "tessarin_data/db/message_row.hpp"

namespace tessarin_data::db::chat {

namespace enums = tessarin_core::enums;
using tessarin_core::models::ChatId;
using tessarin_core::models::parse_jid;

// The newest message of a chat is its newest top-level, non-feedback row (by time, then rowid);
// one join on its rowid serves every column taken from it.
const char* const CHAT_LIST_QUERY =
    "SELECT c.id AS id,"
    " CASE WHEN c.is_group != 0 THEN CASE WHEN c.name = '' THEN NULLIF(b.name, '') ELSE c.name END"
    " ELSE COALESCE(NULLIF(r.local_nick, ''), NULLIF(r.name, ''), NULLIF(r.remote_nick, ''),"
    " NULLIF(c.name, '')) END AS name,"
    " CASE WHEN c.is_group != 0 AND COALESCE(c.room_title, '') = '' THEN NULLIF(b.name, '')"
    " ELSE c.room_title END AS room_title,"
    " c.is_group AS is_group, COALESCE(b.autojoin, 0) AS room_autojoin,"
    " c.notification_setting AS notification_setting, c.unread_count AS unread_count,"
    " c.has_mention AS has_mention, c.last_message AS last_message, c.last_ts AS last_ts,"
    " c.last_message_type AS last_message_type, c.room_nick AS room_nick,"
    " c.room_subject AS room_subject, c.room_description AS room_description, c.draft AS draft,"
    " c.closed AS closed, c.muc_connected AS muc_connected, c.muc_syncing AS muc_syncing,"
    " c.room_join_pending AS room_join_pending,"
    " CASE WHEN c.is_group != 0 THEN EXISTS (SELECT 1 FROM mam_sync_queue q"
    " WHERE q.account = c.account AND q.archive_jid = c.id) ELSE c.archive_syncing END"
    " AS archive_syncing,"
    " COALESCE(es.is_service, 0) AS is_service,"
    " EXISTS (SELECT 1 FROM pinned_chats p WHERE p.account = c.account AND p.chat_id = c.id)"
    " AS pinned,"
    " EXISTS (SELECT 1 FROM chat_encryption e WHERE e.account = c.account AND e.chat_id = c.id"
    " AND e.mode != 'plaintext') AS encrypted,"
    " newest.uid AS last_message_id, newest.sender_name AS last_message_sender_name,"
    " newest.is_outgoing AS last_message_is_outgoing,"
    " newest.retracted AS last_message_retracted,"
    " newest.retracted_by AS last_message_retracted_by,"
    " newest.reply_to_id AS last_message_reply_to_id,"
    " CASE WHEN newest.is_outgoing != 0 THEN newest.read_receipt END AS last_read_receipt,"
    " CASE WHEN newest.is_outgoing != 0 THEN newest.send_status END AS last_send_status,"
    " CASE WHEN c.is_group = 0 THEN (SELECT CASE"
    " WHEN SUM(cp.status = 'available') > 0 THEN 'Online'"
    " WHEN SUM(cp.status = 'dnd') > 0 THEN 'Dnd' WHEN SUM(cp.status = 'xa') > 0 THEN 'Xa'"
    " WHEN COUNT(*) > 0 THEN 'Away' END"
    " FROM contact_presence cp WHERE cp.account = c.account AND cp.jid = c.id) END"
    " AS presence_status,"
    " CASE WHEN c.is_group = 0 THEN (SELECT GROUP_CONCAT(DISTINCT cp.client_name)"
    " FROM contact_presence cp WHERE cp.account = c.account AND cp.jid = c.id"
    " AND cp.client_name != '') END AS presence_summary,"
    " c.is_group = 0 AND EXISTS (SELECT 1 FROM contact_presence cp JOIN entity_caps ec"
    " ON ec.account = cp.account AND ec.ver = cp.caps_ver"
    " WHERE cp.account = c.account AND cp.jid = c.id AND ec.feature = 'urn:xmpp:attention:0')"
    " AS supports_attention,"
    " COALESCE(r.subscription IN ('to', 'both'), 0) AS receives_presence"
    " FROM chats c"
    " LEFT JOIN roster r ON r.account = c.account AND r.jid = c.id"
    " LEFT JOIN entity_service es ON es.account = c.account AND es.entity = c.id"
    " LEFT JOIN bookmarks b ON b.account = c.account AND b.room_jid = c.id"
    " LEFT JOIN messages newest ON newest.rowid = (SELECT rowid FROM messages"
    " WHERE account = c.account AND chat_id = c.id AND attached_to = ''"
    " AND is_client_feedback = 0 ORDER BY ts DESC, rowid DESC LIMIT 1)";

namespace {

// The columns that row_to_chat reads, by name.
enum Column : std::size_t {
  // The enumerators index both the name table and the positions found by Layout, so a new column
  // needs an enumerator and a name at the same place in each list.
  kId,
  kName,
  kRoomTitle,
  kIsGroup,
  kRoomAutojoin,
  kNotificationSetting,
  kUnreadCount,
  kHasMention,
  kLastMessage,
  kLastTs,
  kLastMessageType,
  kRoomNick,
  kRoomSubject,
  kRoomDescription,
  kDraft,
  kClosed,
  kMucConnected,
  kMucSyncing,
  kRoomJoinPending,
  kArchiveSyncing,
  kIsService,
  kPinned,
  kEncrypted,
  // From here to kLastSendStatus the values come from the joined newest message. They are NULL for
  // a chat that has none, which the readers below turn into none, false or the empty text.
  kLastMessageId,
  kLastMessageSenderName,
  kLastMessageIsOutgoing,
  kLastMessageRetracted,
  kLastMessageRetractedBy,
  kLastMessageReplyToId,
  kLastReadReceipt,
  kLastSendStatus,
  // Optional from here on.
  kPresenceStatus,
  kPresenceSummary,
  kSupportsAttention,
  kReceivesPresence,
  // Must stay last, since it gives the size of both arrays.
  kColumnCount,
};
// Columns before this one must be in the result, or Layout throws. A required column added after
// it would escape that check.
constexpr std::size_t kFirstOptional = kPresenceStatus;

// Same order as the enumerators. The array size rejects a surplus name at compile time, but a
// forgotten one would leave a null pointer at the end, which strcmp must not be given.
constexpr std::array<const char*, kColumnCount> kColumnNames = {
    "id",
    "name",
    "room_title",
    "is_group",
    "room_autojoin",
    "notification_setting",
    "unread_count",
    "has_mention",
    "last_message",
    "last_ts",
    "last_message_type",
    "room_nick",
    "room_subject",
    "room_description",
    "draft",
    "closed",
    "muc_connected",
    "muc_syncing",
    "room_join_pending",
    "archive_syncing",
    "is_service",
    "pinned",
    "encrypted",
    "last_message_id",
    "last_message_sender_name",
    "last_message_is_outgoing",
    "last_message_retracted",
    "last_message_retracted_by",
    "last_message_reply_to_id",
    "last_read_receipt",
    "last_send_status",
    "presence_status",
    "presence_summary",
    "supports_attention",
    "receives_presence",
};

// Where each column stands in a statement's result, found by name once per statement.
class Layout {
 public:
  // Throws SQLite::Exception when a required column is missing.
  explicit Layout(sqlite3_stmt* statement) {
    // -1 marks a column not found, because 0 is a valid position.
    positions_.fill(-1);
    const int count = sqlite3_column_count(statement);
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(statement, i);
      for (std::size_t c = 0; c < kColumnCount; ++c) {
        // The test for a free place makes the first of two result columns with the same name win.
        // Result columns with a name not in the table are passed over.
        if (positions_[c] < 0 && std::strcmp(name, kColumnNames[c]) == 0) {
          positions_[c] = i;
          break;
        }
      }
    }
    for (std::size_t c = 0; c < kFirstOptional; ++c) {
      if (positions_[c] < 0) {
        throw SQLite::Exception(std::string("chat row without column ") + kColumnNames[c]);
      }
    }
  }

  // Gives -1 for an optional column that is absent, so callers ask Row::has before they read one.
  int operator[](Column column) const { return positions_[column]; }

 private:
  std::array<int, kColumnCount> positions_{};
};

// The current row read through SQLite's own calls.
class Row {
 public:
  // Keeps a reference to the layout, which must outlive the row object, and follows the statement:
  // after the next step the same object would read the next row.
  Row(sqlite3_stmt* statement, const Layout& layout) : statement_(statement), layout_(layout) {}

  bool has(Column column) const { return layout_[column] >= 0; }
  // Ask this before reading the value as text or number, since SQLite leaves the type undefined
  // once a read has converted the value.
  bool is_null(Column column) const {
    return sqlite3_column_type(statement_, layout_[column]) == SQLITE_NULL;
  }
  // NULL reads as the empty text.
  std::string_view word(Column column) const {
    const int at = layout_[column];
    // Asking for the length first has SQLite turn the value into UTF-8 text, so the length fits
    // the pointer fetched below. NULL and the empty text both have length 0 and return before a
    // null pointer could be used.
    const int bytes = sqlite3_column_bytes(statement_, at);
    if (bytes == 0) return {};
    // The view points into SQLite's own memory and holds only until the statement steps, resets or
    // is finalized. Whatever goes into a record must be copied out of it.
    return {reinterpret_cast<const char*>(sqlite3_column_text(statement_, at)),
            static_cast<std::size_t>(bytes)};
  }
  // NULL and the empty text read as none.
  std::optional<std::string> text(Column column) const {
    const std::string_view value = word(column);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  // SQLite reads NULL as 0 here, so flag gives false for a value missing from an outer join.
  std::int64_t integer(Column column) const {
    return sqlite3_column_int64(statement_, layout_[column]);
  }
  bool flag(Column column) const { return integer(column) != 0; }
  // A missing optional column reads as false.
  bool optional_flag(Column column) const { return has(column) && flag(column); }

 private:
  sqlite3_stmt* statement_;
  const Layout& layout_;
};

// Finds the enumerator whose name equals the word, among the listed ones only. A stored receipt of
// 'None' is not in the list its caller gives, so it comes out as none, as does an empty word.
template <class E>
std::optional<E> variant_of(std::string_view word, std::initializer_list<E> known) {
  for (E e : known) {
    if (word == enums::variant_name(e)) return e;
  }
  return std::nullopt;
}

// Appends the row's record to `out`, made in its place (a record is large: moving one costs
// about as much as filling it); false, and nothing appended, when the id is no JID.
bool append_chat(const Row& row, std::vector<XmppChat>& out) {
  // Parsed before anything is appended, so a bad id leaves the vector as it was.
  auto id = parse_jid<ChatId>(row.word(kId));
  if (!id) return false;
  // The reference points into the vector and stays good because nothing else is appended before
  // the function returns.
  XmppChat& chat = out.emplace_back(std::move(*id));
  chat.name = row.text(kName);
  chat.is_group = row.flag(kIsGroup);
  // Reads the spelling that set_notification_setting writes with as_protocol; the two must stay a
  // pair.
  chat.notification_setting =
      enums::parse_protocol<enums::NotificationSetting>(row.word(kNotificationSetting));
  chat.pinned = row.flag(kPinned);
  chat.discovered = true;
  chat.unread_count = row.integer(kUnreadCount);
  chat.has_mention = row.flag(kHasMention);
  // NULL and 0 differ: NULL leaves the timestamp unset, while a stored 0 gives a timestamp of 0
  // but no clock text, as that needs a time of at least 1.
  if (!row.is_null(kLastTs)) {
    const std::int64_t ts = row.integer(kLastTs);
    chat.last_message_timestamp = ts;
    if (ts >= 1) chat.date = tessarin_core::format::local_hm(ts);
  }
  using enums::ReadReceipt;
  using enums::SendStatus;
  // The query hands over receipt and send status only when the newest message is outgoing. For an
  // incoming one both words are empty and both fields stay none.
  chat.read_receipt = variant_of(row.word(kLastReadReceipt),
                                 {ReadReceipt::Sent, ReadReceipt::Delivered, ReadReceipt::Read});
  chat.send_status = variant_of(
      row.word(kLastSendStatus),
      {SendStatus::Queued, SendStatus::Pending, SendStatus::Failed, SendStatus::Processing});
  chat.last_message = row.text(kLastMessage);
  chat.last_message_id = row.text(kLastMessageId);
  chat.last_message_sender_name = row.text(kLastMessageSenderName);
  chat.last_message_is_outgoing = row.flag(kLastMessageIsOutgoing);
  // The mapping runs only on a stored type, so a chat without one keeps the field's initial value.
  if (!row.is_null(kLastMessageType)) {
    chat.last_message_type = message::map_msg_type_str(row.word(kLastMessageType));
  }
  chat.last_message_retracted = row.flag(kLastMessageRetracted);
  // This field and the next are plain strings, so NULL becomes the empty text and not none.
  chat.last_message_retracted_by = std::string(row.word(kLastMessageRetractedBy));
  chat.last_message_reply_to_id = std::string(row.word(kLastMessageReplyToId));
  chat.supports_attention = row.optional_flag(kSupportsAttention);
  chat.draft = row.text(kDraft);
  // For a group the query computes this from the presence of a mam_sync_queue entry and ignores
  // the row's own archive_syncing flag; a one-to-one chat uses the flag.
  chat.initial_history_syncing = row.flag(kArchiveSyncing);
  chat.room_title = row.text(kRoomTitle);
  chat.room_subject = row.text(kRoomSubject);
  chat.room_description = row.text(kRoomDescription);
  chat.room_nick = row.text(kRoomNick);
  chat.room_autojoin = row.flag(kRoomAutojoin);
  chat.room_join_pending = row.flag(kRoomJoinPending);
  chat.muc_connected = row.flag(kMucConnected);
  chat.muc_syncing = row.flag(kMucSyncing);
  chat.encrypted = row.flag(kEncrypted);
  chat.is_service = row.flag(kIsService);
  chat.closed = row.flag(kClosed);
  // The check is needed because an absent column has position -1, which must not reach SQLite.
  if (row.has(kPresenceSummary)) chat.presence_summary = row.text(kPresenceSummary);
  // Stays Offline when the column is absent, for groups, and for contacts without a presence row.
  // Otherwise the query has already picked one word over all resources: one at 'dnd' and one at
  // 'xa' give Dnd.
  chat.contact_presence_status = enums::PresenceStatus::Offline;
  if (row.has(kPresenceStatus)) {
    using enums::PresenceStatus;
    chat.contact_presence_status =
        variant_of(row.word(kPresenceStatus), {PresenceStatus::Online, PresenceStatus::Dnd,
                                               PresenceStatus::Xa, PresenceStatus::Away})
            .value_or(PresenceStatus::Offline);
  }
  chat.receives_presence = row.optional_flag(kReceivesPresence);
  return true;
}

// Reads by position, unlike the chat rows: 0 is the room's JID, 1 the nick, 2 the name. The order
// must match the select list of TESSARIN_PENDING_ROOMS.
std::optional<XmppChat> read_pending_room(sqlite3_stmt* row) {
  const auto column_text = [row](int column) -> std::optional<std::string> {
    const int bytes = sqlite3_column_bytes(row, column);
    if (bytes == 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(row, column)),
                       static_cast<std::size_t>(bytes));
  };
  auto id = parse_jid<ChatId>(column_text(0).value_or(""));
  if (!id) return std::nullopt;
  XmppChat chat{.id = std::move(*id)};
  chat.room_nick = column_text(1);
  chat.name = column_text(2);
  // These three are not read from the row. The pending query selects only bookmarks with autojoin
  // set, and a bookmarked room is a group.
  chat.is_group = true;
  chat.discovered = true;
  chat.room_autojoin = true;
  return chat;
}

// Appends every chat of a chat-list query with its suffix; rows whose id is no JID are left
// out.
template <class... Values>
void chats_on(SQLite::Database& db, const std::string& text, std::vector<XmppChat>& chats,
              const Values&... values) {
  sql::Prepared query(db, text);
  sql::bind(*query, values...);
  // Built at the first row and kept for the rest, so the name search runs once per query and not
  // at all for an empty result.
  std::optional<Layout> layout;
  while (query->executeStep()) {
    if (!layout) layout.emplace(query.handle());
    // The returned false is ignored on purpose: a row with an unusable id is skipped and the loop
    // goes on.
    append_chat(Row(query.handle(), *layout), chats);
  }
}

// A macro, so that a suffix can be joined to the literal at compile time; the text ends inside the
// WHERE clause, so a suffix may start with AND or ORDER BY. The inner query does not look at
// closed, so a room whose chat was closed still has a row and is not offered as pending.
#define TESSARIN_PENDING_ROOMS                                                     \
  "SELECT room_jid, nick, name FROM bookmarks WHERE account = ?1 AND autojoin = 1" \
  " AND NOT EXISTS (SELECT 1 FROM chats WHERE chats.account = ?1"                  \
  " AND chats.id = bookmarks.room_jid)"

std::vector<XmppChat> pending_rooms_on(SQLite::Database& db, const std::string& account) {
  sql::Prepared query(db, TESSARIN_PENDING_ROOMS " ORDER BY room_jid ASC");
  sql::bind(*query, account);
  std::vector<XmppChat> rooms;
  while (query->executeStep()) {
    if (auto room = read_pending_room(query.handle())) rooms.push_back(std::move(*room));
  }
  return rooms;
}

std::optional<XmppChat> pending_room_on(SQLite::Database& db, const std::string& account,
                                        const std::string& room_jid) {
  sql::Prepared query(db, TESSARIN_PENDING_ROOMS " AND room_jid = ?2 LIMIT 1");
  sql::bind(*query, account, room_jid);
  // No row means that the room has no autojoin bookmark or already has a chat row.
  if (!query->executeStep()) return std::nullopt;
  return read_pending_room(query.handle());
}

const std::string& load_chats_text() {
  // Built once, on first use. Pinned chats come first, then the newest; a chat without a time
  // sorts as 0, behind dated ones, and the id settles ties so that the order is stable between
  // loads.
  static const std::string text = std::string(CHAT_LIST_QUERY) +
                                  " WHERE c.account = ?1 AND c.closed = 0"
                                  " ORDER BY pinned DESC, COALESCE(c.last_ts, 0) DESC, c.id ASC";
  return text;
}

// Has no condition on closed, so a closed chat can still be loaded by its id although the list
// leaves it out.
const std::string& load_chat_text() {
  static const std::string text =
      std::string(CHAT_LIST_QUERY) + " WHERE c.account = ?1 AND c.id = ?2 LIMIT 1";
  return text;
}

}  // namespace

std::optional<XmppChat> row_to_chat(sqlite3_stmt* row) {
  // Looks the columns up anew on every call, which suits a single row; loops over many rows share
  // one layout in chats_on. Throws when a required column is missing.
  const Layout layout(row);
  std::vector<XmppChat> one;
  if (!append_chat(Row(row, layout), one)) return std::nullopt;
  return std::move(one.front());
}

std::optional<XmppChat> row_to_pending_autojoin_room(sqlite3_stmt* row) {
  return read_pending_room(row);
}

rt::Task<base::Result<std::vector<XmppChat>>> load_chats(Pool pool, std::string account) {
  auto chats = co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<XmppChat>> {
    // The space reserved below is an upper bound, as it counts autojoin bookmarks that already
    // have a chat too. With 10 open chats and 4 such bookmarks, 3 of them with open chats, it
    // reserves 14 places and fills 11.
    std::vector<XmppChat> listed;
    // Room for the whole list at once: growing it would move every record again.
    listed.reserve(sql::first(
                       db,
                       "SELECT (SELECT COUNT(*) FROM chats WHERE account = ?1 AND closed = 0) +"
                       " (SELECT COUNT(*) FROM bookmarks WHERE account = ?1 AND autojoin = 1)",
                       [](SQLite::Statement& row) { return sql::integer(row, 0); }, account)
                       .value_or(0));
    chats_on(db, load_chats_text(), listed, account);
    // Pending rooms go behind every stored chat in order of their JID; the joined list is not
    // sorted again.
    for (XmppChat& room : pending_rooms_on(db, account)) listed.push_back(std::move(room));
    return listed;
  });
  if (!chats) co_return std::move(chats.error());
  // Works on the records in place, so they must stay put until the task has finished.
  auto filled = co_await fill_avatars(pool, account, *chats);
  if (!filled) co_return std::move(filled.error());
  co_return std::move(*chats);
}

rt::Task<base::Result<std::optional<XmppChat>>> load_chat(Pool pool, std::string account,
                                                          std::string chat_id) {
  auto chat = co_await pool.run([&](SQLite::Database& db) -> base::Result<std::optional<XmppChat>> {
    sql::Prepared query(db, load_chat_text());
    sql::bind(*query, account, chat_id);
    // A stored row decides the answer, even when its id is no JID and the result is none. The
    // bookmark is tried only when there is no row.
    if (query->executeStep()) return row_to_chat(query.handle());
    return pending_room_on(db, account, chat_id);
  });
  if (!chat) co_return std::move(chat.error());
  // Two layers are tested: the result above for an error, the optional here for an unknown chat,
  // which is no error.
  if (!*chat) co_return std::nullopt;
  // fill_avatars takes a vector, so the single record is wrapped in one and moved out again at the
  // end.
  std::vector<XmppChat> one;
  one.push_back(std::move(**chat));
  auto filled = co_await fill_avatars(pool, account, one);
  if (!filled) co_return std::move(filled.error());
  co_return std::move(one.front());
}

// Unlike load_chats, this looks up no avatars, so the photo of these rooms is left unset.
rt::Task<base::Result<std::vector<XmppChat>>> load_pending_autojoin_rooms(Pool pool,
                                                                          std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<XmppChat>> {
    return pending_rooms_on(db, account);
  });
}

rt::Task<base::Result<std::optional<XmppChat>>> load_pending_autojoin_room(Pool pool,
                                                                           std::string account,
                                                                           std::string room_jid) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::optional<XmppChat>> {
    return pending_room_on(db, account, room_jid);
  });
}

rt::Task<base::Result<void>> fill_avatars(Pool pool, std::string account,
                                          std::vector<XmppChat>& chats) {
  // Private chats with a room occupant are looked up as occupants; contacts and rooms are not.
  std::vector<std::string> entities;
  std::vector<std::string> occupants;
  // A group goes with the entities even if its id has an occupant part; both conditions must hold
  // for the occupant list.
  for (const XmppChat& chat : chats) {
    (chat.id.occupant() && !chat.is_group ? occupants : entities).push_back(chat.id.str());
  }
  // The two lookups run one after the other, and an error in this one returns before the second is
  // started. The last argument tells them apart: false for entities, true for occupants.
  auto looking_entities =
      avatar::avatar_file_urls_bulk_with_policy(pool, account, std::move(entities), false);
  auto urls = co_await std::move(looking_entities);
  if (!urls) co_return std::move(urls.error());
  auto looking_occupants =
      avatar::avatar_file_urls_bulk_with_policy(pool, account, std::move(occupants), true);
  auto occupant_urls = co_await std::move(looking_occupants);
  if (!occupant_urls) co_return std::move(occupant_urls.error());
  // Merged into one map by JID so that a single pass can serve both kinds of chat.
  for (auto& [jid, url] : *occupant_urls) urls->insert_or_assign(jid, std::move(url));
  for (XmppChat& chat : chats) {
    auto found = urls->find(chat.id.str());
    // Assigned in either case, so a photo already in the record is cleared when no avatar was
    // found.
    chat.photo = found == urls->end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  co_return base::ok();
}

rt::Task<base::Result<void>> set_closed(Pool pool, std::string account, std::string chat_id,
                                        bool closed) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // Only an update: closing a chat without a row changes nothing and still succeeds.
    sql::execute(db, "UPDATE chats SET closed = ?3 WHERE account = ?1 AND id = ?2", account,
                 chat_id, closed);
    return base::ok();
  });
}

rt::Task<base::Result<std::unordered_set<std::string>>> load_closed_chat_ids(Pool pool,
                                                                             std::string account) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::unordered_set<std::string>> {
        return detail::id_set(db, "SELECT id FROM chats WHERE account = ?1 AND closed = 1",
                              account);
      });
}

rt::Task<base::Result<void>> remove_chat(Pool pool, std::string account, std::string chat_id) {
  // Both deletes commit together or not at all, so no sync entry is left for a chat that is gone.
  // A removed room that still has an autojoin bookmark then meets the condition for pending rooms
  // and shows up as one again.
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db, "DELETE FROM chats WHERE account = ?1 AND id = ?2", account, chat_id);
    sql::execute(db, "DELETE FROM mam_sync_queue WHERE account = ?1 AND archive_jid = ?2", account,
                 chat_id);
    return base::ok();
  });
}

rt::Task<base::Result<void>> set_pinned(Pool pool, std::string account, std::string chat_id,
                                        bool pinned) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    if (pinned) {
      // Pinning twice keeps the one row, and unpinning a chat that is not pinned deletes nothing;
      // both succeed.
      sql::execute(db,
                   "INSERT INTO pinned_chats (account, chat_id) VALUES (?1, ?2)"
                   " ON CONFLICT(account, chat_id) DO NOTHING",
                   account, chat_id);
    } else {
      sql::execute(db, "DELETE FROM pinned_chats WHERE account = ?1 AND chat_id = ?2", account,
                   chat_id);
    }
    return base::ok();
  });
}

rt::Task<base::Result<void>> set_draft(Pool pool, std::string account, std::string chat_id,
                                       std::string draft) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // An empty draft is stored as NULL, so clearing the text and never having written one look the
    // same to readers.
    const std::optional<std::string> stored =
        draft.empty() ? std::nullopt : std::optional<std::string>(draft);
    // An insert and not an update, so a draft is kept even for a chat that has no row yet. For an
    // existing row only the draft changes.
    sql::execute(db,
                 "INSERT INTO chats (id, account, draft) VALUES (?1, ?2, ?3)"
                 " ON CONFLICT(account, id) DO UPDATE SET draft = excluded.draft",
                 chat_id, account, stored);
    return base::ok();
  });
}

rt::Task<base::Result<std::optional<std::string>>> load_draft(Pool pool, std::string account,
                                                              std::string chat_id) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        auto draft = sql::first(
            db, "SELECT draft FROM chats WHERE account = ?1 AND id = ?2 LIMIT 1",
            [](SQLite::Statement& row) { return sql::optional_text(row, 0); }, account, chat_id);
        // The outer optional is empty without a row, the inner one when the draft is NULL; both
        // become none.
        return draft.value_or(std::nullopt);
      });
}

rt::Task<base::Result<void>> set_notification_setting(
    Pool pool, std::string account, std::string chat_id,
    std::optional<enums::NotificationSetting> setting) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // Stays none when no setting is given, which stores NULL and so removes the chat's own
    // setting.
    std::optional<std::string> word;
    if (setting) word = std::string(enums::as_protocol(*setting));
    sql::execute(db, "UPDATE chats SET notification_setting = ?3 WHERE account = ?1 AND id = ?2",
                 account, chat_id, word);
    return base::ok();
  });
}

rt::Task<base::Result<std::vector<ChatUnread>>> unread_counts(Pool pool, std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<ChatUnread>> {
    // Chats with a count of 0 are left out, even if their mention flag is set, and closed chats
    // are included. A caller should read a missing id as nothing unread.
    return sql::collect(
        db,
        "SELECT id, unread_count, has_mention FROM chats WHERE account = ?1 AND unread_count > 0",
        [](SQLite::Statement& row) {
          return ChatUnread{sql::text(row, 0), sql::integer(row, 1), sql::integer(row, 2) != 0};
        },
        account);
  });
}

}  // namespace tessarin_data::db::chat
