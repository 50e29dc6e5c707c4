#pragma once

// The outgoing send queue: every outgoing message is a row whose `send_status` is its state
// (Queued -> Processing -> Pending -> None when sent; Failed when given up), with the attempt
// back-off, the room slow-mode gate and one send per chat in the resend sweep, and the
// statements of stream-management acknowledgements. Part of tessarin_data::db::message.
//
// All state lives in the rows, so the queue survives restarts. The functions on a connection
// throw SQLite::Exception; each is one conditional statement unless it says otherwise, so of
// two callers racing for a row exactly one moves it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_data/db/pool.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_data::db::message {

using tessarin_core::enums::MessageType;
using tessarin_core::enums::ReadReceipt;
using tessarin_core::enums::SendStatus;
using tessarin_core::models::XmppMessage;

// Unconfirmed sends older than this many seconds are retried or failed by the sweep.
inline constexpr std::int64_t kUnconfirmedSendAge = 30;
// A one-to-one send is failed once it has had this many attempts.
inline constexpr std::int64_t kMaxSendAttempts = 6;

// One due text send.
struct StuckQueuedMessage {
  std::string uid;
  xmpp::Jid chat_id;
  std::string body;
  std::string reply_to_id;
  std::string reply_to_text;
  bool is_group = false;
  std::int64_t ts = 0;
  std::optional<tessarin_core::models::LinkMetadata> link_metadata;
  std::int64_t queue_order = 0;
  bool operator==(const StuckQueuedMessage&) const = default;
};

// One due send of any other message type.
struct StuckQueuedMedia {
  std::string uid;
  xmpp::Jid chat_id;
  MessageType msg_type = MessageType::Unknown;
  // Without a leading "file://".
  std::string media_path;
  std::string caption;
  std::string duration;
  bool is_group = false;
  std::int64_t ts = 0;
  std::int64_t queue_order = 0;
  bool operator==(const StuckQueuedMedia&) const = default;
};

// Both lists in (ts, rowid) order.
struct ResendBatch {
  std::vector<StuckQueuedMessage> text;
  std::vector<StuckQueuedMedia> media;
};

// What the due test reads of a queued row.
struct QueuedTiming {
  std::int64_t send_attempts = 0;
  std::optional<std::int64_t> last_send_attempt_at;
  // The room's least time between two messages with a body; 0 for none.
  std::int64_t slow_mode_seconds = 0;
  // Time of the chat's newest sent own message with a body; 0 for none.
  std::int64_t last_accepted_ts = 0;
};

// 15 s for 0 or 1 attempts, doubling per attempt up to 480 s from the sixth on.
std::int64_t send_backoff_seconds(std::int64_t attempts);
// The slow-mode gate, then the back-off (or the shorter slow-mode interval) since the last
// attempt; a row never attempted is due at once.
bool queued_send_is_due(const QueuedTiming& row, std::int64_t now);
// At most one send per chat: the first among both lists by time, then insertion, the order in
// which the send flow lets a chat's sends go.
ResendBatch one_send_per_chat(ResendBatch batch);

// Queued, outgoing, not retracted, non-feedback rows of the account, text or every other type;
// with `now`, only those due then.
std::vector<StuckQueuedMessage> load_queued_text(SQLite::Database& db, const std::string& account,
                                                 std::optional<std::int64_t> now);
rt::Task<base::Result<std::vector<StuckQueuedMessage>>> load_queued_text(
    Pool pool, std::string account, std::optional<std::int64_t> now);
std::vector<StuckQueuedMedia> load_queued_media(SQLite::Database& db, const std::string& account,
                                                std::optional<std::int64_t> now);

// The resend sweep after a fresh connection: sends of another (or no) stream go back to the
// queue, unconfirmed one-to-one sends older than 30 s are retried with one more attempt, old
// unconfirmed group sends and those at the attempt limit fail, and the due sends come back, at
// most one per chat. The connection version runs in the caller's transaction; the pool version
// in one of its own, at the current time.
ResendBatch claim_stale_sends(SQLite::Database& db, const std::string& account,
                              const std::optional<std::string>& current_stream, std::int64_t now);
rt::Task<base::Result<ResendBatch>> claim_stale_sends(Pool pool, std::string account,
                                                      std::optional<std::string> current_stream);

enum class ClaimOutcome { Claimed, AlreadyPending, AlreadyConfirmed, NotSendable, Missing };

// Queued -> Processing for this uid; what the row is in otherwise (a feedback row is Missing).
ClaimOutcome try_claim_for_send(SQLite::Database& db, const std::string& account,
                                const std::string& uid);
rt::Task<base::Result<ClaimOutcome>> try_claim_for_send(Pool pool, std::string account,
                                                        std::string uid);

// Processing -> Pending, with the stream (none without stream management) and no sequence
// number yet. False when the row was put back meanwhile.
bool mark_sending(SQLite::Database& db, const std::string& account, const std::string& uid,
                  const std::optional<std::string>& stream);
// The connection reported the stanza's outbound sequence number on `stream`.
bool set_sm_seq(SQLite::Database& db, const std::string& account, const std::string& uid,
                const std::string& stream, std::int64_t seq);
// A one-to-one send written on a stream without stream management: Pending -> None, and
// receipt Sent when it was None.
bool confirm_written(SQLite::Database& db, const std::string& account, const std::string& uid);

// Sets the status of the account's rows that carry `id`, whatever their status.
void update_send_status(SQLite::Database& db, const std::string& account, const std::string& id,
                        SendStatus status);
rt::Task<base::Result<void>> update_send_status(Pool pool, std::string account, std::string id,
                                                SendStatus status);
// Pending -> Failed for the outgoing rows that carry `id` (a send that can never succeed).
bool fail_if_pending(SQLite::Database& db, const std::string& account, const std::string& id);
// Pending -> Queued for the outgoing rows that carry `id`.
bool requeue_if_pending(SQLite::Database& db, const std::string& account, const std::string& id);
rt::Task<base::Result<bool>> requeue_if_pending(Pool pool, std::string account, std::string id);

// The server echoed an own message (a room's reflection, a copy to another own client, an
// archived copy): the account's outgoing rows of the echo's chat that carry one of its ids take
// its stanza and origin ids, become sent (None), keep is_from_archive once set, and take the
// receipt only when it is higher. False when the echo has no id.
bool confirm_outgoing_message(SQLite::Database& db, const std::string& account,
                              const XmppMessage& echo, ReadReceipt receipt);
rt::Task<base::Result<bool>> confirm_outgoing_message(Pool pool, std::string account,
                                                      XmppMessage echo, ReadReceipt receipt);

// Whether the account's row that carries `id` is its own: outgoing, sent by the own JID, or by
// the own nick when one is given. False for an empty id.
bool message_is_from_me(SQLite::Database& db, const std::string& own_jid,
                        const std::string& own_nick, const std::string& id);
rt::Task<base::Result<bool>> message_is_from_me(Pool pool, std::string own_jid,
                                                std::string own_nick, std::string id);

// An own room message synced from elsewhere with status None and receipt None is shown as sent.
void normalize_synced_outgoing_group_message(XmppMessage& message);

// One one-to-one send confirmed by a stream-management acknowledgement.
struct ConfirmedSend {
  std::string uid;
  std::string chat_id;
  bool operator==(const ConfirmedSend&) const = default;
};

// The acknowledgement of `h` stanzas on `stream`: Pending one-to-one rows up to h become sent
// (receipt Sent when None) and are returned; group rows up to h stay Pending without a stream
// position (only the room's reflection confirms them). Runs in a transaction of its own.
std::vector<ConfirmedSend> confirm_through(SQLite::Database& db, const std::string& account,
                                           const std::string& stream, std::int64_t h);
rt::Task<base::Result<std::vector<ConfirmedSend>>> confirm_through(Pool pool, std::string account,
                                                                   std::string stream,
                                                                   std::int64_t h);
// A resumed stream acknowledged only `h`: the outgoing Pending rows above it go back to the
// queue. The number of rows changed.
int requeue_above(SQLite::Database& db, const std::string& account, const std::string& stream,
                  std::int64_t h);
rt::Task<base::Result<int>> requeue_above(Pool pool, std::string account, std::string stream,
                                          std::int64_t h);

// The user resends a failed message: Failed -> Queued with no attempts and the time `now`.
bool requeue_failed(SQLite::Database& db, const std::string& account, const std::string& id,
                    std::int64_t now);
rt::Task<base::Result<bool>> requeue_failed(Pool pool, std::string account, std::string id,
                                            std::int64_t now);
// Start-up: every Processing row of every account goes back to Queued.
int requeue_interrupted_sends(SQLite::Database& db);
rt::Task<base::Result<int>> requeue_interrupted_sends(Pool pool);
// Suspend and shutdown: the account's Processing rows go back to Queued.
int requeue_processing(SQLite::Database& db, const std::string& account);

// The server returned an error for a sent message: its Pending row counts one more attempt and
// goes back to the queue, or fails at the attempt limit.
struct BouncedSend {
  std::string uid;
  SendStatus send_status = SendStatus::None;
  bool operator==(const BouncedSend&) const = default;
};
std::vector<BouncedSend> bounce_send(SQLite::Database& db, const std::string& account,
                                     const std::string& stanza_id, const std::string& origin_id,
                                     std::int64_t now);

// The media send path's attempt counter: one more attempt at `now` on the outgoing rows that
// carry the id and are still on their way (Processing or Pending); the new count of the first,
// none when no such row (the row was put back, sent or given up meanwhile). And the reset to 0.
std::optional<std::int64_t> count_send_attempt(SQLite::Database& db, const std::string& account,
                                               const std::string& id, std::int64_t now);
// Processing or Pending -> `status` for the outgoing rows that carry `id`; false when none was
// still on its way.
bool settle_in_flight_send(SQLite::Database& db, const std::string& account, const std::string& id,
                           SendStatus status);
void reset_send_attempts(SQLite::Database& db, const std::string& account, const std::string& id);

// The uid of the chat's oldest outgoing row before `uid` in (ts, rowid) order that is still
// on its way: Processing, or Queued and sure to be sent by a later attempt (listed by the
// queue queries, of a type a resend rebuilds). The send flow holds a send back while one
// exists.
std::optional<std::string> older_unsent_row(SQLite::Database& db, const std::string& account,
                                            const std::string& chat_id, const std::string& uid);
// One-to-one chats with queued sends and no encryption preference yet.
std::vector<std::string> queued_chats_without_encryption(SQLite::Database& db,
                                                         const std::string& account);

}  // namespace tessarin_data::db::message
