#include "tessarin_data/db/message_row.hpp"

#include <algorithm>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "tessarin_core/format.hpp"
#include "tessarin_core/models/json_codec.hpp"

namespace tessarin_data::db::message {

namespace enums = tessarin_core::enums;
namespace json_form = tessarin_core::json_form;
using tessarin_core::models::ChatId;
using tessarin_core::models::ExplicitMention;
using tessarin_core::models::MessageReader;
using tessarin_core::models::MessageSender;
using tessarin_core::models::parse_jid;
using tessarin_core::models::XmppMessage;

// `media_meta` is written with sorted keys: nlohmann::json keeps its members in a map.
using SortedJson = nlohmann::json;

namespace {

// The computed columns look the reader's and the sender's occupant up in the room's occupant
// identifiers (only those with a real JID) and then in the roster.
#define TESSARIN_OCCUPANT_MATCH(occupant)                                                \
  "oi.account = messages.account AND oi.room_jid = messages.chat_id AND oi.occupant_id " \
  "= " occupant " AND COALESCE(oi.real_jid, '') != ''"

}  // namespace

const char* const MESSAGE_COLUMNS =
    "uid, chat_id, sender, sender_name, occupant_id, body, ts, is_outgoing, edited, stanza_id,"
    " origin_id, reply_to_id, reply_to_text, send_status, read_receipt, msg_type,"
    " encryption_state, encryption_mode, media_url, media_meta, mentions, retracted,"
    " retracted_by, retraction_reason, is_client_feedback, feedback_kind, feedback_severity,"
    " feedback_action_target,"
    " CASE WHEN EXISTS (SELECT 1 FROM chats WHERE chats.account = messages.account"
    " AND chats.id = messages.chat_id AND chats.is_group = 1) THEN 'groupchat' ELSE 'chat' END"
    " AS kind,"
    " (SELECT json_group_array(json_object('id', COALESCE(r.jid, mr.reader_id), 'name',"
    " COALESCE(NULLIF(r.local_nick, ''), NULLIF(r.name, ''), NULLIF(r.remote_nick, ''),"
    " NULLIF(mr.reader_name, ''), mr.reader_id)))"
    " FROM message_readers mr"
    " LEFT JOIN muc_occupant_identifiers oi ON mr.occupant_id != ''"
    " AND " TESSARIN_OCCUPANT_MATCH("mr.occupant_id")
    " LEFT JOIN roster r ON r.account = mr.account AND r.jid = oi.real_jid"
    " WHERE mr.account = messages.account AND mr.chat_id = messages.chat_id"
    " AND mr.message_uid = messages.uid) AS readers,"
    " (SELECT COALESCE(NULLIF(r.local_nick, ''), NULLIF(r.name, ''), NULLIF(r.remote_nick, ''))"
    " FROM muc_occupant_identifiers oi JOIN roster r"
    " ON r.account = oi.account AND r.jid = oi.real_jid"
    " WHERE messages.occupant_id != '' AND " TESSARIN_OCCUPANT_MATCH("messages.occupant_id")
    " LIMIT 1) AS real_sender_name,"
    " (SELECT oi.real_jid FROM muc_occupant_identifiers oi"
    " WHERE messages.occupant_id != '' AND " TESSARIN_OCCUPANT_MATCH("messages.occupant_id")
    " LIMIT 1) AS real_sender_jid";

#undef TESSARIN_OCCUPANT_MATCH

namespace {

std::string dump_sorted(const SortedJson& value) {
  return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

template <class T>
SortedJson sorted(const T& value) {
  return SortedJson(json_form::encode(value));
}

// A JSON text that is exactly one value (white space around it allowed); none otherwise.
std::optional<SortedJson> parse_sorted(std::string_view text) {
  SortedJson value = SortedJson::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

const SortedJson* key(const SortedJson& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string string_key(const SortedJson& object, const char* name) {
  const SortedJson* value = key(object, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// A nested record; none when absent or unreadable.
template <class T>
std::optional<T> record_key(const SortedJson& object, const char* name) {
  const SortedJson* value = key(object, name);
  if (!value || value->is_null()) return std::nullopt;
  auto decoded = json_form::decode<T>(json_form::Value(*value));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

struct Mentions {
  std::vector<ExplicitMention> explicit_mentions;
  std::vector<xmpp::Jid> reference_jids;
};

Mentions read_mentions(std::string_view text) {
  if (text.empty()) return {};
  auto document = json_form::parse(text);
  if (!document || !document->root.is_array() || document->root.size() != 2) return {};
  const json_form::ReadContext context{&document->repeats};
  auto mentions = json_form::decode<std::vector<ExplicitMention>>(document->root[0], context);
  const auto& jids = document->root[1];
  if (!mentions || !jids.is_array()) return {};
  for (const auto& jid : jids) {
    if (!jid.is_string()) return {};
  }
  Mentions out{std::move(*mentions), {}};
  for (const auto& jid : jids) {
    if (auto parsed = parse_jid<xmpp::Jid>(jid.get<std::string>())) {
      out.reference_jids.push_back(std::move(*parsed));
    }
  }
  return out;
}

std::vector<MessageReader> read_readers(std::string_view text) {
  auto document = json_form::parse(text);
  if (!document) return {};
  auto readers =
      json_form::decode<std::vector<MessageReader>>(document->root, {&document->repeats});
  return readers ? std::move(*readers) : std::vector<MessageReader>();
}

// The current row of a statement, read through SQLite's own calls (each read of a column through
// SQLiteCpp makes an object that shares the statement). Reads as SQLiteCpp's getString,
// getInt64, isText and isNull do. Each column is fetched once as its value, and the value read
// from there: a row has some thirty columns, and every sqlite3_column_* call enters and leaves
// the statement's checks again. The value is not protected by the connection's mutex, which is
// as safe: a connection is used by one thread at a time.
class Row {
 public:
  explicit Row(sqlite3_stmt* statement) : statement_(statement) {}

  // A column's text without a copy, NULL as the empty text; valid until the next step or a
  // read of the column as another type.
  std::string_view word(int column) const {
    sqlite3_value* value = sqlite3_column_value(statement_, column);
    // The length first: most columns are empty, and then their text is not needed at all.
    const int bytes = sqlite3_value_bytes(value);
    if (bytes == 0) return {};
    return {reinterpret_cast<const char*>(sqlite3_value_text(value)),
            static_cast<std::size_t>(bytes)};
  }
  std::string text(int column) const { return std::string(word(column)); }
  // Writes a column's text into a field that holds the empty text; an empty column leaves it.
  void fill(int column, std::string& field) const {
    if (const std::string_view text = word(column); !text.empty()) field.assign(text);
  }
  std::int64_t integer(int column) const {
    return sqlite3_value_int64(sqlite3_column_value(statement_, column));
  }
  bool flag(int column) const { return integer(column) != 0; }
  // Meaningful before the column is read.
  bool is_text(int column) const { return type(column) == SQLITE_TEXT; }
  bool is_null(int column) const { return type(column) == SQLITE_NULL; }

 private:
  int type(int column) const {
    return sqlite3_value_type(sqlite3_column_value(statement_, column));
  }

  sqlite3_stmt* statement_;
};

}  // namespace

std::string media_meta_json(const XmppMessage& m) {
  SortedJson meta = SortedJson::object();
  meta["caption"] = m.caption;
  meta["duration"] = m.duration;
  meta["file_name"] = m.file_name;
  meta["image_source"] = m.image_source;
  meta["is_peer_to_peer"] = m.is_peer_to_peer;
  meta["jingle_sid"] = m.jingle_sid;
  meta["jingle_transport"] = m.jingle_transport;
  meta["lang"] = m.lang;
  meta["link_metadata"] = sorted(m.link_metadata);
  meta["live_location"] = sorted(m.live_location);
  meta["location"] = sorted(m.location);
  meta["media_path"] = m.media_path;
  meta["mimetype"] = m.mimetype;
  meta["reply_to_sender"] = m.reply_to_sender;
  meta["reply_to_sender_id"] =
      m.reply_to_sender_id ? SortedJson(m.reply_to_sender_id->str()) : SortedJson();
  meta["roster_jid"] = m.roster_jid ? SortedJson(m.roster_jid->str()) : SortedJson();
  meta["roster_name"] = m.roster_name;
  meta["sticker_source"] = m.sticker_source;
  meta["thumbnail_path"] = m.thumbnail_path;
  meta["translations"] = sorted(m.translations);
  return dump_sorted(meta);
}

std::string mentions_json(const XmppMessage& m) {
  if (m.explicit_mentions.empty() && m.reference_jids.empty()) return {};
  json_form::Value pair = json_form::Value::array();
  pair.push_back(json_form::encode(m.explicit_mentions));
  pair.push_back(json_form::encode(m.reference_jids));
  return json_form::dump(pair);
}

namespace {

// The `media_meta` text of a message without media, links, locations or translations, as
// media_meta_json writes it: most rows hold exactly this, and it reads as all defaults.
const std::string& empty_media_meta() {
  static const std::string text = [] {
    SortedJson meta = SortedJson::object();
    for (const char* key : {"caption", "duration", "file_name", "image_source", "jingle_sid",
                            "jingle_transport", "lang", "media_path", "mimetype", "reply_to_sender",
                            "roster_name", "sticker_source", "thumbnail_path"}) {
      meta[key] = "";
    }
    for (const char* key :
         {"link_metadata", "live_location", "location", "reply_to_sender_id", "roster_jid"}) {
      meta[key] = nullptr;
    }
    meta["is_peer_to_peer"] = false;
    meta["translations"] = SortedJson::array();
    return dump_sorted(meta);
  }();
  return text;
}

// The fields that come from `media_meta`; the record holds their defaults before.
void read_media_meta(std::string_view text, XmppMessage& m) {
  // The column's default and the text of a message without media read as all defaults.
  if (text == "{}" || text == empty_media_meta()) return;
  const SortedJson meta = parse_sorted(text).value_or(SortedJson::object());
  m.reply_to_sender = string_key(meta, "reply_to_sender");
  m.reply_to_sender_id = parse_jid<MessageSender>(string_key(meta, "reply_to_sender_id"));
  m.link_metadata = record_key<tessarin_core::models::LinkMetadata>(meta, "link_metadata");
  if (m.link_metadata && !tessarin_core::format::is_external_link_url(m.link_metadata->about)) {
    m.link_metadata.reset();
  }
  m.location = record_key<tessarin_core::models::GeoLocation>(meta, "location");
  m.live_location = record_key<tessarin_core::models::LiveLocationMeta>(meta, "live_location");
  m.lang = string_key(meta, "lang");
  m.translations =
      record_key<std::vector<tessarin_core::models::MessageTranslation>>(meta, "translations")
          .value_or(std::vector<tessarin_core::models::MessageTranslation>());
  m.media_path = string_key(meta, "media_path");
  m.image_source = string_key(meta, "image_source");
  m.thumbnail_path = string_key(meta, "thumbnail_path");
  m.file_name = string_key(meta, "file_name");
  m.mimetype = string_key(meta, "mimetype");
  m.sticker_source = string_key(meta, "sticker_source");
  m.caption = string_key(meta, "caption");
  m.duration = string_key(meta, "duration");
  const SortedJson* p2p = key(meta, "is_peer_to_peer");
  m.is_peer_to_peer = p2p && p2p->is_boolean() && p2p->get<bool>();
  m.jingle_sid = string_key(meta, "jingle_sid");
  m.jingle_transport = string_key(meta, "jingle_transport");
  m.roster_jid = parse_jid<xmpp::BareJid>(string_key(meta, "roster_jid"));
  m.roster_name = string_key(meta, "roster_name");
}

// The record's fields other than `id`, `chat_id` and `sender_id`, which it holds already with
// the defaults of the others: each text is written into its field, without a string between.
void read_row(const Row& row, XmppMessage& m, tessarin_core::format::LocalMinutes& minutes) {
  row.fill(column::kSenderName, m.sender_name);
  row.fill(column::kOccupantId, m.occupant_id);
  if (row.is_text(column::kRealSenderJid)) {
    m.real_sender_jid = parse_jid<xmpp::BareJid>(row.word(column::kRealSenderJid));
  }
  if (row.is_text(column::kRealSenderName)) row.fill(column::kRealSenderName, m.real_sender_name);
  row.fill(column::kBody, m.text);
  m.timestamp_unix = row.integer(column::kTs);
  m.timestamp = minutes.at(m.timestamp_unix);
  row.fill(column::kKind, m.kind);
  m.is_outgoing = row.flag(column::kIsOutgoing);
  m.edited = row.flag(column::kEdited);
  m.retracted = row.flag(column::kRetracted);
  row.fill(column::kRetractedBy, m.retracted_by);
  row.fill(column::kRetractionReason, m.retraction_reason);
  row.fill(column::kStanzaId, m.stanza_id);
  row.fill(column::kOriginId, m.origin_id);
  row.fill(column::kReplyToId, m.reply_to_id);
  row.fill(column::kReplyToText, m.reply_to_text);
  m.send_status = parse_send_status(row.word(column::kSendStatus));
  m.read_receipt = parse_read_receipt(row.word(column::kReadReceipt));
  m.msg_type = parse_msg_type(row.word(column::kMsgType));
  m.encryption_state = parse_enc_state(row.word(column::kEncryptionState));
  m.encryption_mode =
      enums::from_protocol<enums::ChatEncryptionMode>(row.word(column::kEncryptionMode));
  m.is_client_feedback = row.flag(column::kIsClientFeedback);
  m.feedback_kind =
      enums::from_protocol<enums::ClientFeedbackKind>(row.word(column::kFeedbackKind));
  m.feedback_severity =
      enums::from_protocol<enums::ClientFeedbackSeverity>(row.word(column::kFeedbackSeverity));
  if (!row.is_null(column::kFeedbackActionTarget)) {
    m.feedback_action_target =
        enums::ClientFeedbackActionTarget::from_protocol(row.text(column::kFeedbackActionTarget));
  }
  auto mentions = read_mentions(row.word(column::kMentions));
  m.explicit_mentions = std::move(mentions.explicit_mentions);
  m.reference_jids = std::move(mentions.reference_jids);
  // A message that nobody has read yet (the common case) has the empty list.
  if (const std::string_view readers = row.word(column::kReaders); readers != "[]") {
    m.readers = read_readers(readers);
  }
  read_media_meta(row.word(column::kMediaMeta), m);
}

}  // namespace

std::optional<XmppMessage> row_to_xmpp(sqlite3_stmt* statement) {
  const Row row(statement);
  auto chat_id = parse_jid<ChatId>(row.word(column::kChatId));
  if (!chat_id) return std::nullopt;
  std::optional<XmppMessage> m(
      XmppMessage{.id = row.text(column::kUid), .chat_id = std::move(*chat_id)});
  m->sender_id = parse_jid<MessageSender>(row.word(column::kSender));
  tessarin_core::format::LocalMinutes minutes;
  read_row(row, *m, minutes);
  return m;
}

bool RowReader::append(sqlite3_stmt* statement, std::vector<XmppMessage>& out) {
  if (!read_chat(statement)) return false;
  XmppMessage& m = out.emplace_back(Row(statement).text(column::kUid), *chat_);
  read_rest(statement, m);
  return true;
}

bool RowReader::read(sqlite3_stmt* statement, XmppMessage& m) {
  if (!read_chat(statement)) return false;
  m.id = Row(statement).word(column::kUid);
  m.chat_id = *chat_;
  read_rest(statement, m);
  return true;
}

bool RowReader::read_chat(sqlite3_stmt* statement) {
  // The rows of a page mostly share their chat id and one or two senders: each text is parsed
  // once. (Only parsed ids are kept: one that does not parse is parsed, and warned of, again.)
  const std::string_view chat_text = Row(statement).word(column::kChatId);
  if (!chat_ || chat_text != chat_text_) {
    chat_ = parse_jid<ChatId>(chat_text);
    if (!chat_) return false;
    chat_text_ = chat_text;
  }
  return true;
}

void RowReader::read_rest(sqlite3_stmt* statement, XmppMessage& m) {
  const Row row(statement);
  const std::string_view sender_text = row.word(column::kSender);
  auto sender = std::ranges::find(senders_, sender_text, &Sender::text);
  if (sender == senders_.end()) {
    sender = senders_.begin() + static_cast<std::ptrdiff_t>(next_sender_);
    next_sender_ = (next_sender_ + 1) % senders_.size();
    *sender = {std::string(sender_text), parse_jid<MessageSender>(sender_text)};
  }
  m.sender_id = sender->parsed;
  read_row(row, m, minutes_);
}

std::optional<enums::MessageType> map_msg_type_str(std::string_view word) {
  return enums::from_variant_name<enums::MessageType>(word);
}

enums::MessageType parse_msg_type(std::string_view word) {
  return map_msg_type_str(word).value_or(enums::MessageType::Unknown);
}

enums::SendStatus parse_send_status(std::string_view word) {
  return enums::from_variant_name<enums::SendStatus>(word).value_or(enums::SendStatus::None);
}

enums::ReadReceipt parse_read_receipt(std::string_view word) {
  return enums::from_variant_name<enums::ReadReceipt>(word).value_or(enums::ReadReceipt::None);
}

enums::MessageEncryptionState parse_enc_state(std::string_view word) {
  using E = enums::MessageEncryptionState;
  // Only the encrypted words are told apart; "Unknown" reads as plaintext too.
  for (E state : {E::Encrypted, E::DecryptionError, E::EncryptedTimeMismatch}) {
    if (word == enums::variant_name(state)) return state;
  }
  return E::Plaintext;
}

std::vector<std::string> candidate_ids(const XmppMessage& message) {
  std::vector<std::string> ids;
  for (const std::string* id : {&message.id, &message.stanza_id, &message.origin_id}) {
    if (!id->empty() && std::ranges::find(ids, *id) == ids.end()) ids.push_back(*id);
  }
  return ids;
}

std::string receipt_rank_sql(std::string_view column) {
  const std::string c(column);
  return "(CASE " + c + " WHEN 'None' THEN 1 WHEN 'Sent' THEN 2 WHEN 'Delivered' THEN 3" +
         " WHEN 'Read' THEN 4 ELSE 0 END)";
}

int receipt_rank(enums::ReadReceipt receipt) {
  return static_cast<int>(enums::to_value(receipt)) + 1;
}

}  // namespace tessarin_data::db::message
