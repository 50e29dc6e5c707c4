#pragma once

// From a row of `messages` to the message record and back: the shared select list, the two
// JSON columns (`media_meta`, `mentions`) and the stored words of the enum columns. Part of
// tessarin_data::db::message. Pure functions: no database access, no state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin_core/enums.hpp"
#include "tessarin_core/format/local_minutes.hpp"
#include "tessarin_core/models/message.hpp"

struct sqlite3_stmt;

namespace tessarin_data::db::message {

inline constexpr std::string_view kLogTarget = "tessarin_data::db::message";

// The select list of every query whose rows go through row_to_xmpp: the stored columns, then
// the computed `kind`, `readers`, `real_sender_name` and `real_sender_jid`. Follow it with
// " FROM messages ..." (the computed columns refer to the table by that name).
extern const char* const MESSAGE_COLUMNS;

// Column positions of MESSAGE_COLUMNS.
namespace column {
enum Column {
  kUid,
  kChatId,
  kSender,
  kSenderName,
  kOccupantId,
  kBody,
  kTs,
  kIsOutgoing,
  kEdited,
  kStanzaId,
  kOriginId,
  kReplyToId,
  kReplyToText,
  kSendStatus,
  kReadReceipt,
  kMsgType,
  kEncryptionState,
  kEncryptionMode,
  kMediaUrl,
  kMediaMeta,
  kMentions,
  kRetracted,
  kRetractedBy,
  kRetractionReason,
  kIsClientFeedback,
  kFeedbackKind,
  kFeedbackSeverity,
  kFeedbackActionTarget,
  kKind,
  kReaders,
  kRealSenderName,
  kRealSenderJid,
};
}  // namespace column

// The `media_meta` text: compact JSON, all 20 keys, keys sorted at every level.
std::string media_meta_json(const tessarin_core::models::XmppMessage& message);
// The `mentions` text: '' without explicit mentions and referenced JIDs, else the two-element
// array [explicit mentions, referenced JIDs].
std::string mentions_json(const tessarin_core::models::XmppMessage& message);

// The record of the current row of a statement selected with MESSAGE_COLUMNS; none when its
// `chat_id` does not parse. Damaged JSON in any column reads as absent values.
std::optional<tessarin_core::models::XmppMessage> row_to_xmpp(sqlite3_stmt* row);

// row_to_xmpp for the rows of one statement, each record made in its place. The rows of a page
// share their chat id and a sender or two: each such text is parsed once.
class RowReader {
 public:
  // Appends the current row's record; false, and nothing appended, when there is none.
  bool append(sqlite3_stmt* row, std::vector<tessarin_core::models::XmppMessage>& out);
  // Fills `record`, which holds the defaults (its `id` and `chat_id` aside), with the current
  // row's record; false, and the record untouched, when there is none.
  bool read(sqlite3_stmt* row, tessarin_core::models::XmppMessage& record);

 private:
  // Parses the row's chat id unless it is the last one's; false when it does not parse.
  bool read_chat(sqlite3_stmt* row);
  // The record's fields other than `id` and `chat_id`.
  void read_rest(sqlite3_stmt* row, tessarin_core::models::XmppMessage& record);

  struct Sender {
    std::string text;
    std::optional<tessarin_core::models::MessageSender> parsed;
  };

  std::string chat_text_;
  std::optional<tessarin_core::models::ChatId> chat_;
  // The two senders seen last: a conversation's own and the account's.
  std::array<Sender, 2> senders_;
  std::size_t next_sender_ = 0;
  // The rows of a page mostly fall into a few minutes.
  tessarin_core::format::LocalMinutes minutes_;
};

std::optional<tessarin_core::enums::MessageType> map_msg_type_str(std::string_view word);
tessarin_core::enums::MessageType parse_msg_type(std::string_view word);
tessarin_core::enums::SendStatus parse_send_status(std::string_view word);
tessarin_core::enums::ReadReceipt parse_read_receipt(std::string_view word);
tessarin_core::enums::MessageEncryptionState parse_enc_state(std::string_view word);

// The ids by which other records may name a stored message: its uid, then its stanza id, then
// its origin id, each only when not empty and not equal to one taken before.
std::vector<std::string> candidate_ids(const tessarin_core::models::XmppMessage& message);

// SQL rank of a stored receipt word in column `column`: None 1, Sent 2, Delivered 3, Read 4,
// any other text 0.
std::string receipt_rank_sql(std::string_view column);
int receipt_rank(tessarin_core::enums::ReadReceipt receipt);

}  // namespace tessarin_data::db::message
