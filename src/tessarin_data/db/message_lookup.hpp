#pragma once

// Storing a message without duplicates, finding it again by any of its ids, and the pages of a
// chat's history in (`ts`, rowid) order. Part of tessarin_data::db::message.
//
// Every operation exists twice: on a pool (one statement on one of its connections) and on a
// connection the caller holds, inside its transaction if it has one (those throw
// SQLite::Exception). None opens a transaction or retries.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::message {

using tessarin_core::models::XmppMessage;

// Inserts the message (after normalize_synced_outgoing_group_message) unless its id is empty or
// it collides with a stored row on (account, uid), or on a non-empty stanza id or origin id in
// the same chat; the stored row then stays as it was. True when a row was inserted.
bool insert_message(SQLite::Database& db, const std::string& account, const XmppMessage& message);
rt::Task<base::Result<bool>> insert_message(Pool pool, std::string account, XmppMessage message);

// The uid under which a received message is stored: its id, unless that uid belongs to a row
// of another chat or, when both have stanza ids, to another stanza; then the chat, "#" and the
// message's stanza id (its id when it has none).
std::string resolve_inbound_uid(SQLite::Database& db, const std::string& account,
                                const XmppMessage& message);
rt::Task<base::Result<std::string>> resolve_inbound_uid(Pool pool, std::string account,
                                                        XmppMessage message);

// Writes the message's own columns onto the account's row with its uid: sender, body, time,
// ids (an empty stanza or origin id keeps the stored one), reply, type, media and encryption.
// The send columns (`send_status`, `read_receipt`, `sm_stream_id`, `sm_seq`) are left to
// delivery tracking, so a sent echo never marks its row sent before the server has. False when
// no row has the uid.
bool update_message_row(SQLite::Database& db, const std::string& account,
                        const XmppMessage& message);
rt::Task<base::Result<bool>> update_message_row(Pool pool, std::string account,
                                                XmppMessage message);

// Whether the account has a row with this uid; an empty uid is absent.
bool message_exists(SQLite::Database& db, const std::string& account, const std::string& uid);
rt::Task<base::Result<bool>> message_exists(Pool pool, std::string account, std::string uid);

// The uid of the chat's row that carries `id` as its uid, else as its stanza id, else as its
// origin id; empty stanza and origin ids never match.
std::optional<std::string> resolve_message_uid(SQLite::Database& db, const std::string& account,
                                               const std::string& chat_id, const std::string& id);
rt::Task<base::Result<std::optional<std::string>>> resolve_message_uid(Pool pool,
                                                                       std::string account,
                                                                       std::string chat_id,
                                                                       std::string id);

// The chat's message that carries `id` (preferred as uid, then stanza id, then origin id).
// Stanza and origin ids are unique only per chat, so the lookup is scoped to the chat. None for
// an empty id, no row, or a row whose chat id does not parse.
std::optional<XmppMessage> load_message_by_id(SQLite::Database& db, const std::string& account,
                                              const std::string& chat_id, const std::string& id);
rt::Task<base::Result<std::optional<XmppMessage>>> load_message_by_id(Pool pool,
                                                                      std::string account,
                                                                      std::string chat_id,
                                                                      std::string id);

// Where a history page starts. A uid is used only together with a time: (time, uid) names a
// stored message and the page holds the messages strictly after (before) it; a time alone
// includes (after) or excludes (before) the messages at that time; no time gives the oldest
// (newest) messages.
struct PageAnchor {
  std::optional<std::int64_t> ts;
  std::optional<std::string> uid;
  std::int64_t limit = 50;
};

// Top-level messages (merged attachments left out) of the chat after (before) the anchor, at
// most `limit`, oldest first in both cases.
std::vector<XmppMessage> load_messages_after(SQLite::Database& db, const std::string& account,
                                             const std::string& chat_id, const PageAnchor& anchor);
std::vector<XmppMessage> load_messages_before(SQLite::Database& db, const std::string& account,
                                              const std::string& chat_id, const PageAnchor& anchor);
rt::Task<base::Result<std::vector<XmppMessage>>> load_messages_after(Pool pool, std::string account,
                                                                     std::string chat_id,
                                                                     PageAnchor anchor);
rt::Task<base::Result<std::vector<XmppMessage>>> load_messages_before(Pool pool,
                                                                      std::string account,
                                                                      std::string chat_id,
                                                                      PageAnchor anchor);

}  // namespace tessarin_data::db::message
