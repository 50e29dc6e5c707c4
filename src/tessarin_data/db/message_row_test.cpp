/*
 * Checks how message records become row text and how rows become records again. Two tests pin the
 * exact JSON text of the `media_meta` and `mentions` columns. The fixture tests write through the
 * store, often damage columns or add roster and occupant rows with raw SQL, and then read the
 * record back. The last test runs one query three times, through a plain mapping kept in the
 * `reference` namespace, through row_to_xmpp and through one RowReader, and expects equal records.
 * It depends on insertion order, since results are matched to the inserted messages by index.
 */
#include "tessarin_data/db/message_row.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

#include "tessarin_core/format.hpp"
#include "tessarin_core/models/json_codec.hpp"
#include "tessarin_data/db/message_test_support.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::message {
namespace {

using namespace test_support;
using tessarin_core::enums::MessageEncryptionState;
using tessarin_core::enums::MessageType;

// The exact text matters, not just its meaning: read_media_meta skips parsing when the column
// equals the text built by empty_media_meta, a separate list of the same keys. If the two drift
// apart, rows still read correctly, but each one pays for a full parse.
TEST(MediaMetaJson, AnEmptyRecordWritesAllTwentyKeysSorted) {
  EXPECT_EQ(media_meta_json(message("a@x", "u")),
            R"({"caption":"","duration":"","file_name":"","image_source":"",)"
            R"("is_peer_to_peer":false,"jingle_sid":"","jingle_transport":"","lang":"",)"
            R"("link_metadata":null,"live_location":null,"location":null,"media_path":"",)"
            R"("mimetype":"","reply_to_sender":"","reply_to_sender_id":null,"roster_jid":null,)"
            R"("roster_name":"","sticker_source":"","thumbnail_path":"","translations":[]})");
}

// One referenced JID is enough to write the pair, and the explicit mentions then stand as an empty
// first element. read_mentions rejects an array whose size is not two, so neither element may be
// left out.
TEST(MentionsJson, EmptyOrTheTwoElementArray) {
  auto m = message("a@x", "u");
  EXPECT_EQ(mentions_json(m), "");
  m.reference_jids.push_back(xmpp::Jid::parse("bob@x").value());
  EXPECT_EQ(mentions_json(m), R"([[],["bob@x"]])");
}

class RowTest : public MessageStoreTest {
 protected:
  // Loads from the chat `a@x` only. A missing or unmappable row makes value() throw, which fails
  // the calling test, so tests that expect no record call load_message_by_id themselves.
  XmppMessage stored(const std::string& uid) {
    return run([&](SQLite::Database& db) { return load_message_by_id(db, kAccount, "a@x", uid); })
        .value();
  }
};

// Covers the full path from insert through the stored columns to the mapped record, with nested
// records that pass through the JSON codec both ways.
TEST_F(RowTest, ARecordComesBackAsStored) {
  auto m = message("a@x", "u1", 1'700'000'000, "a@x");
  m.caption = "cap";
  // The upper-case scheme must pass is_external_link_url on reading, or the link would be reset;
  // the comparison below also requires the text to come back unchanged.
  m.link_metadata = tessarin_core::models::LinkMetadata{"HTTPS://example.org", "t", "d", {}};
  m.location = tessarin_core::models::GeoLocation{.latitude = 1.5, .longitude = 2.5};
  m.translations.push_back({"de", "Hallo", "en", "engine", true});
  m.reference_jids.push_back(xmpp::Jid::parse("bob@x").value());
  m.encryption_state = MessageEncryptionState::Encrypted;
  ASSERT_TRUE(insert(m));
  auto back = stored("u1");
  EXPECT_EQ(back.caption, "cap");
  EXPECT_EQ(back.link_metadata, m.link_metadata);
  EXPECT_EQ(back.location, m.location);
  EXPECT_EQ(back.translations, m.translations);
  EXPECT_EQ(back.reference_jids, m.reference_jids);
  EXPECT_EQ(back.sender_id, m.sender_id);
  EXPECT_EQ(back.msg_type, MessageType::Text);
  EXPECT_EQ(back.encryption_state, MessageEncryptionState::Encrypted);
  // `kind` is computed by the select list, not stored: it is "chat" unless `chats` holds a row for
  // this chat with is_group = 1.
  EXPECT_EQ(back.kind, "chat");
  // The hour depends on the time zone of the machine, so the test checks just the length of the
  // local "HH:MM" text.
  EXPECT_EQ(back.timestamp.size(), 5u);
}

TEST_F(RowTest, DamagedColumnsReadAsAbsentValues) {
  ASSERT_TRUE(insert(message("a@x", "u1")));
  // Each damage leaves the record without caption, link, translations and mentions.
  const char* damages[] = {
      "media_meta = 'garbage', msg_type = 'text', encryption_state = 'Unknown'",
      "media_meta = '{}', mentions = '[[]]'",
      "mentions = '[[],[],[]]'",
      "mentions = '[[],[\"\"]] trailing'",
      "media_meta = '{\"link_metadata\":{\"about\":\"javascript:x\"},\"caption\":5}'",
  };
  // The updates hit the same row and add up: the words set by the first damage are still there for
  // the checks after the loop. The mentions arrays of one and three elements fail the size check
  // of two. In the last damage the caption is a number, which string_key reads as empty, and the
  // `javascript:` link does not survive the external link check.
  for (const char* damage : damages) {
    exec(std::string("UPDATE messages SET ") + damage + " WHERE uid = 'u1'");
    auto back = stored("u1");
    EXPECT_EQ(back.caption, "") << damage;
    EXPECT_EQ(back.link_metadata, std::nullopt) << damage;
    EXPECT_TRUE(back.translations.empty()) << damage;
    EXPECT_TRUE(back.reference_jids.empty() && back.explicit_mentions.empty()) << damage;
  }
  // Enum words are matched exactly as written, so 'text' is not the word for MessageType::Text and
  // falls back to Unknown.
  EXPECT_EQ(stored("u1").msg_type, MessageType::Unknown);
  // parse_enc_state tells three encrypted words apart and reads the rest, the stored word
  // "Unknown" included, as Plaintext.
  EXPECT_EQ(stored("u1").encryption_state, MessageEncryptionState::Plaintext);
  // The lookup has to use the new text, because the row no longer belongs to `a@x`. A chat id that
  // does not parse yields no record at all, unlike the damaged columns above, which yield default
  // values.
  exec("UPDATE messages SET chat_id = 'not a jid@@' WHERE uid = 'u1'");
  EXPECT_EQ(run([&](SQLite::Database& db) {
              return load_message_by_id(db, kAccount, "not a jid@@", "u1");
            }),
            std::nullopt);
}

// Follows an occupant id to a real JID and from there to a roster name, for the sender as well as
// for a reader. A second reader without an occupant id shows the fallback.
TEST_F(RowTest, ReadersAndRealSenderComeFromOccupantIdsAndTheRoster) {
  // Each row feeds a different computed column: is_group makes the kind "groupchat", the
  // identifier maps occ-ann to ann@x, and the roster entry gives ann@x its name. The roster name
  // is used when local_nick is null or empty.
  exec(
      "INSERT INTO chats (account, id, is_group) VALUES ('me@x', 'room@muc.x', 1);"
      "INSERT INTO muc_occupant_identifiers (account, room_jid, occupant_id, real_jid)"
      " VALUES ('me@x', 'room@muc.x', 'occ-ann', 'ann@x');"
      "INSERT INTO roster (account, jid, name) VALUES ('me@x', 'ann@x', 'Ann Roster')");
  auto m = message("room@muc.x", "r1", 100, "room@muc.x/ann");
  m.occupant_id = "occ-ann";
  ASSERT_TRUE(insert(m));
  // The first reader resolves to ann@x and "Ann Roster", which wins over the stored reader_name
  // 'ann'. The second has an empty occupant_id, so both left joins find nothing; its id falls back
  // to reader_id, and so does its name, since reader_name is empty.
  exec(
      "INSERT INTO message_readers (account, chat_id, message_uid, reader_key, reader_id,"
      " reader_name, occupant_id) VALUES"
      " ('me@x', 'room@muc.x', 'r1', 'occ-ann', 'room@muc.x/ann', 'ann', 'occ-ann'),"
      " ('me@x', 'room@muc.x', 'r1', 'room@muc.x/bob', 'room@muc.x/bob', '', '')");
  auto back = run([&](SQLite::Database& db) {
                return load_message_by_id(db, kAccount, "room@muc.x", "r1");
              }).value();
  EXPECT_EQ(back.kind, "groupchat");
  EXPECT_EQ(back.real_sender_name, "Ann Roster");
  EXPECT_EQ(back.real_sender_jid->str(), "ann@x");
  ASSERT_EQ(back.readers.size(), 2u);
  // The subquery that collects the readers has no ORDER BY, so their order is not fixed; a map by
  // id makes the checks independent of it.
  std::map<std::string, std::string> readers;
  for (const auto& r : back.readers) readers[r.id] = r.name;
  EXPECT_EQ(readers["ann@x"], "Ann Roster");
  EXPECT_EQ(readers["room@muc.x/bob"], "room@muc.x/bob");
}

// The row mapping as it was before it read columns through SQLite's own calls, passed over
// empty JSON and shared the parsing of ids between rows: the reference of the table below.
namespace reference {

namespace enums = tessarin_core::enums;
namespace json_form = tessarin_core::json_form;
using tessarin_core::models::ExplicitMention;
using tessarin_core::models::MessageReader;
using tessarin_core::models::parse_jid;
using Json = nlohmann::json;

using namespace column;

// The pointer refers into `object` and is valid only while that lives. Valid JSON that is not an
// object, such as an array, reads as having no keys.
const Json* key(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as absent: a caption of 5 reads as the empty text.
std::string string_key(const Json& object, const char* name) {
  const Json* value = key(object, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// An absent key, a JSON null and a value that does not decode give the same empty result, so a
// damaged nested record costs that field and not the row.
template <class T>
std::optional<T> record_key(const Json& object, const char* name) {
  const Json* value = key(object, name);
  if (!value || value->is_null()) return std::nullopt;
  auto decoded = json_form::decode<T>(json_form::Value(*value));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Leaves `m` untouched when the text does not have the expected shape, which relies on `m` still
// holding empty lists.
void read_mentions(const std::string& text, XmppMessage& m) {
  if (text.empty()) return;
  auto document = json_form::parse(text);
  if (!document || !document->root.is_array() || document->root.size() != 2) return;
  const json_form::ReadContext context{&document->repeats};
  auto mentions = json_form::decode<std::vector<ExplicitMention>>(document->root[0], context);
  const auto& jids = document->root[1];
  if (!mentions || !jids.is_array()) return;
  // The types are checked before anything is stored. For `[[],["bob@x", 5]]` the number rejects
  // the whole column, bob@x included, whereas a string that merely fails to parse as a JID is
  // skipped alone in the second loop.
  for (const auto& jid : jids) {
    if (!jid.is_string()) return;
  }
  m.explicit_mentions = std::move(*mentions);
  for (const auto& jid : jids) {
    if (auto parsed = parse_jid<xmpp::Jid>(jid.get<std::string>())) {
      m.reference_jids.push_back(std::move(*parsed));
    }
  }
}

std::vector<MessageReader> read_readers(const std::string& text) {
  auto document = json_form::parse(text);
  if (!document) return {};
  auto readers =
      json_form::decode<std::vector<MessageReader>>(document->root, {&document->repeats});
  return readers ? std::move(*readers) : std::vector<MessageReader>();
}

// A NULL column gives the empty text, as Row::word does.
std::string text(SQLite::Statement& row, int column) {
  return row.getColumn(column).getString();
}

bool flag(SQLite::Statement& row, int column) {
  return row.getColumn(column).getInt64() != 0;
}

// Maps each row from nothing, with no shared parsing and no shortcuts for empty JSON, so a
// difference from the other two paths points at their shortcuts or column reads. A field added to
// read_row or read_media_meta has to be added here too, or the comparison fails once a row carries
// it.
std::optional<XmppMessage> row_to_xmpp(SQLite::Statement& row) {
  auto chat_id = parse_jid<ChatId>(text(row, kChatId));
  if (!chat_id) return std::nullopt;
  // Parsing with exceptions off returns a discarded value for bad text; replacing it with an empty
  // object lets the key reads below give their defaults.
  Json meta = Json::parse(text(row, kMediaMeta), nullptr, false);
  if (meta.is_discarded()) meta = Json::object();

  XmppMessage m{.id = text(row, kUid), .chat_id = std::move(*chat_id)};
  m.sender_id = parse_jid<MessageSender>(text(row, kSender));
  m.sender_name = text(row, kSenderName);
  m.occupant_id = text(row, kOccupantId);
  // The subquery gives NULL when no real JID is known. The type check then leaves the field unset
  // without handing an empty text to the parser.
  if (row.getColumn(kRealSenderJid).isText()) {
    m.real_sender_jid = parse_jid<xmpp::BareJid>(text(row, kRealSenderJid));
  }
  if (row.getColumn(kRealSenderName).isText()) m.real_sender_name = text(row, kRealSenderName);
  m.text = text(row, kBody);
  m.timestamp_unix = row.getColumn(kTs).getInt64();
  // Formats each time on its own, while RowReader keeps one LocalMinutes for its rows; equal
  // results show that sharing it does not change a time.
  m.timestamp = tessarin_core::format::local_hm(m.timestamp_unix);
  m.kind = text(row, kKind);
  m.is_outgoing = flag(row, kIsOutgoing);
  m.edited = flag(row, kEdited);
  m.retracted = flag(row, kRetracted);
  m.retracted_by = text(row, kRetractedBy);
  m.retraction_reason = text(row, kRetractionReason);
  m.stanza_id = text(row, kStanzaId);
  m.origin_id = text(row, kOriginId);
  m.reply_to_id = text(row, kReplyToId);
  m.reply_to_text = text(row, kReplyToText);
  m.send_status = parse_send_status(text(row, kSendStatus));
  m.read_receipt = parse_read_receipt(text(row, kReadReceipt));
  m.msg_type = parse_msg_type(text(row, kMsgType));
  m.encryption_state = parse_enc_state(text(row, kEncryptionState));
  m.encryption_mode = enums::from_protocol<enums::ChatEncryptionMode>(text(row, kEncryptionMode));
  m.is_client_feedback = flag(row, kIsClientFeedback);
  m.feedback_kind = enums::from_protocol<enums::ClientFeedbackKind>(text(row, kFeedbackKind));
  m.feedback_severity =
      enums::from_protocol<enums::ClientFeedbackSeverity>(text(row, kFeedbackSeverity));
  if (!row.getColumn(kFeedbackActionTarget).isNull()) {
    m.feedback_action_target =
        enums::ClientFeedbackActionTarget::from_protocol(text(row, kFeedbackActionTarget));
  }
  read_mentions(text(row, kMentions), m);
  m.readers = read_readers(text(row, kReaders));

  m.reply_to_sender = string_key(meta, "reply_to_sender");
  m.reply_to_sender_id = parse_jid<MessageSender>(string_key(meta, "reply_to_sender_id"));
  m.link_metadata = record_key<tessarin_core::models::LinkMetadata>(meta, "link_metadata");
  // A decoded link is still dropped when its address is not an external one, so a stored
  // `javascript:` address never reaches the record.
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
  const Json* p2p = key(meta, "is_peer_to_peer");
  // Only a JSON true counts; a number or a text reads as false.
  m.is_peer_to_peer = p2p && p2p->is_boolean() && p2p->get<bool>();
  m.jingle_sid = string_key(meta, "jingle_sid");
  m.jingle_transport = string_key(meta, "jingle_transport");
  m.roster_jid = parse_jid<xmpp::BareJid>(string_key(meta, "roster_jid"));
  m.roster_name = string_key(meta, "roster_name");
  return m;
}

}  // namespace reference

// Rows of many kinds, mapped by the reference, by row_to_xmpp and by a RowReader over the rows
// in turn (the rows of a page share chat ids and senders; here they alternate).
TEST_F(RowTest, MapsEveryRowAsTheReferenceDoes) {
  exec(
      "INSERT INTO chats (account, id, is_group) VALUES ('me@x', 'room@muc.x', 1);"
      "INSERT INTO muc_occupant_identifiers (account, room_jid, occupant_id, real_jid)"
      " VALUES ('me@x', 'room@muc.x', 'occ-ann', 'ann@x');"
      "INSERT INTO roster (account, jid, name) VALUES ('me@x', 'ann@x', 'Ann Roster')");
  // Fills most of the fields kept in `media_meta` and both kinds of mention, so this row takes the
  // parsing path that rows with default JSON skip.
  auto full = message("a@x", "full", 1'700'000'123, "a@x");
  full.caption = "cap";
  full.media_path = "/m/p.jpg";
  full.mimetype = "image/jpeg";
  full.is_peer_to_peer = true;
  full.jingle_sid = "sid";
  full.reply_to_sender = "Bob";
  full.reply_to_sender_id = MessageSender::from_str("bob@x/phone").value();
  full.roster_jid = xmpp::BareJid::parse("bob@x").value();
  full.link_metadata = tessarin_core::models::LinkMetadata{"https://example.org", "t", "d", "i"};
  full.location = tessarin_core::models::GeoLocation{.latitude = 1.5, .longitude = -2.5};
  full.live_location = tessarin_core::models::LiveLocationMeta{"s", 5, true};
  full.translations.push_back({"de", "Hallo", "en", "engine", true});
  full.reference_jids.push_back(xmpp::Jid::parse("bob@x").value());
  full.explicit_mentions.push_back({.target = {tessarin_core::models::MentionTarget::Individual{
                                        .jid = xmpp::Jid::parse("carl@x").value()}},
                                    .begin = 1,
                                    .end = 4});
  full.encryption_state = MessageEncryptionState::Encrypted;
  full.is_outgoing = true;
  full.edited = true;
  full.reply_to_id = "r";
  full.reply_to_text = "quoted";
  auto feedback = message("a@x", "feedback", 5);
  feedback.is_client_feedback = true;
  // Makes the column non-null, so that the branch that decodes the target is run.
  feedback.feedback_action_target =
      tessarin_core::enums::ClientFeedbackActionTarget::from_protocol("group:room@muc.x");
  auto room = message("room@muc.x", "room", 7, "room@muc.x/ann");
  room.occupant_id = "occ-ann";
  // In insertion order: the page's chats and senders alternate.
  const std::vector<XmppMessage> stored = {
      message("a@x", "plain", 1'700'000'000, "a@x"),
      message("a@x", "mine", 1'700'000'060, "me@x"),
      full,
      message("b@x", "other chat", 1, "b@x"),
      message("a@x", "third sender", -1, "c@x"),
      feedback,
      room,
      message("a@x", "no sender", 0),
      message("Friend@Example.ORG", "unnormalised", 253'402'300'799, "Bob@X/Res"),
      message("a@x", "raw sender", 3, "example.org"),
      message("a@x", "damaged meta", 4, "a@x"),
      message("a@x", "meta as written elsewhere", 4, "a@x"),
      message("a@x", "damaged mentions", 4, "a@x"),
      message("a@x", "odd words", 4, "a@x"),
      message("a@x", "malformed chat", 4, "a@x"),
      message("a@x", "after the malformed", 4, "a@x"),
      message("a@x", "time as text", 4, "a@x"),
  };
  // Insertion order fixes the indexes used below: `full` is 2, `feedback` 5, `room` 6 and the
  // unnormalised row 8.
  for (const auto& m : stored) ASSERT_TRUE(insert(m)) << m.id;
  // The damage is applied after inserting, as a record cannot hold such values. The text 'noon' in
  // `ts` converts to 0 when read as an integer, in each of the mappings.
  exec(
      "INSERT INTO message_readers (account, chat_id, message_uid, reader_key, reader_id,"
      " reader_name, occupant_id) VALUES"
      " ('me@x', 'room@muc.x', 'room', 'occ-ann', 'room@muc.x/ann', 'ann', 'occ-ann'),"
      " ('me@x', 'room@muc.x', 'room', 'room@muc.x/bob', 'room@muc.x/bob', '', '');"
      "UPDATE messages SET media_meta = '{\"caption\":5,\"link_metadata\":"
      "{\"about\":\"javascript:x\"},\"translations\":{}}' WHERE uid = 'damaged meta';"
      "UPDATE messages SET media_meta = '{\"translations\":[],\"caption\":\"\"}'"
      " WHERE uid = 'meta as written elsewhere';"
      "UPDATE messages SET mentions = '[[],[\"bob@x\", 5]]' WHERE uid = 'damaged mentions';"
      "UPDATE messages SET msg_type = 'text', encryption_state = 'Unknown',"
      " send_status = 'Pending', read_receipt = 'Read', encryption_mode = 'nonsense',"
      " feedback_kind = 'x', retracted = 1, retracted_by = 'mod', retraction_reason = 'spam'"
      " WHERE uid = 'odd words';"
      "UPDATE messages SET chat_id = '@x' WHERE uid = 'malformed chat';"
      "UPDATE messages SET ts = 'noon' WHERE uid = 'time as text'");

  // `expected` and `single` have an entry for each row, empty where the chat id does not parse;
  // `page` holds just the records that were appended, so its indexes shift after a dropped row.
  struct Mapped {
    std::vector<std::optional<XmppMessage>> expected, single;
    std::vector<XmppMessage> page;
  };
  const Mapped mapped = run([&](SQLite::Database& db) {
    // Ordering by rowid keeps the rows in insertion order, which the comparison with `stored` by
    // index needs.
    const std::string text = std::string("SELECT ") + MESSAGE_COLUMNS +
                             " FROM messages WHERE account = 'me@x' ORDER BY rowid";
    Mapped out;
    SQLite::Statement old_rows(db, text);
    while (old_rows.executeStep()) out.expected.push_back(reference::row_to_xmpp(old_rows));
    sql::Prepared single(db, text);
    while (single->executeStep()) out.single.push_back(row_to_xmpp(single.handle()));
    sql::Prepared page(db, text);
    // One reader serves all rows, so its kept values are put to the test. The senders a@x and me@x
    // fill its two slots, b@x then replaces a@x, and c@x replaces me@x. The malformed chat id
    // clears the kept chat but leaves its old text `a@x`; the next row has that same text, and
    // must be parsed again rather than taken as a match.
    RowReader rows;
    while (page->executeStep()) rows.append(page.handle(), out.page);
    return out;
  });
  ASSERT_EQ(mapped.expected.size(), stored.size());
  ASSERT_EQ(mapped.single.size(), stored.size());
  std::vector<XmppMessage> expected_page;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(stored[i].id);
    // Two empty results compare equal, so the malformed row must be rejected by both mappings.
    EXPECT_TRUE(mapped.single[i] == mapped.expected[i]);
    if (mapped.expected[i]) expected_page.push_back(*mapped.expected[i]);
  }
  EXPECT_EQ(expected_page.size(), stored.size() - 1);  // the malformed chat id drops its row
  ASSERT_EQ(mapped.page.size(), expected_page.size());
  for (std::size_t i = 0; i < expected_page.size(); ++i) {
    SCOPED_TRACE(expected_page[i].id);
    EXPECT_TRUE(mapped.page[i] == expected_page[i]);
  }
  // The table holds what it means to: records with every kind of value.
  EXPECT_EQ(mapped.expected[2]->translations.size(), 1u);
  EXPECT_EQ(mapped.expected[6]->readers.size(), 2u);
  EXPECT_EQ(mapped.expected[6]->real_sender_name, "Ann Roster");
  EXPECT_TRUE(mapped.expected[5]->feedback_action_target.has_value());
  // Parsing lower-cases the local part and the domain of `Bob@X/Res` but keeps the case of the
  // resource.
  EXPECT_EQ(mapped.expected[8]->sender_id->str(), "bob@x/Res");
}

}  // namespace
}  // namespace tessarin_data::db::message
