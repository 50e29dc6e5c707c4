/*
 * Checks the JSON forms of messages, their sub-records and mentions through `to_json` and
 * `from_json`, and a few enumerations and value trees through json_form directly. Exact expected
 * texts pin down what is written, and round trips then show that the reader accepts it. Tables of
 * bad documents cover what must fail, and the lenient cases what must read despite faults.
 * `full_message` supplies the richly filled record for the message round trip, while
 * `kDefaultMessage` is the reference for one with defaults.
 */
#include "tessarin_core/models/json.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "tessarin_core/models/json_codec.hpp"

namespace {

using namespace tessarin_core::models;
using namespace tessarin_core::enums;
using testing::HasSubstr;

// Written by hand from the stored form's member list, so that the writer is checked against it.
constexpr std::string_view kDefaultMessage =
    R"({"id":"","chat_id":"a@b.example","temp_id":"","origin_id":"","stanza_id":"",)"
    R"("sender_id":null,"sender_name":"","occupant_id":"","real_sender_jid":null,)"
    R"("real_sender_name":"","sender_photo":"","type":"Unknown","text":"","caption":"",)"
    R"("kind":"","timestamp":"","timestamp_unix":0,"is_outgoing":false,"edited":false,)"
    R"("retracted":false,"retracted_by":"","retraction_reason":"","read_receipt":"None",)"
    R"("send_status":"None","status_message":"","encryption_state":"Unknown",)"
    R"("encryption_mode":"Plaintext","media_path":"","image_source":"","sticker_source":"",)"
    R"("thumbnail_path":"","mimetype":"","file_name":"","duration":"","is_peer_to_peer":false,)"
    R"("jingle_sid":"","jingle_transport":"","button_text":"","button_url":"","link_title":"",)"
    R"("link_description":"","link_url":"","link_metadata":null,"location":null,)"
    R"("live_location":null,"roster_jid":null,"roster_name":"","reply_to_id":"",)"
    R"("reply_to_sender":"","reply_to_sender_id":null,"reply_to_text":"",)"
    R"("is_reply_to_me":false,"reply_to_mentioned_jids":[],"mentioned_jids":[],)"
    R"("reference_jids":[],"images":[],"is_from_archive":false,"is_client_feedback":false,)"
    R"("feedback_kind":"Generic","feedback_severity":"Quiet","feedback_action_target":null,)"
    R"("reactions":"","reaction_details":"","our_reaction":"","has_reactions":false,)"
    R"("readers":[],"lang":"","translations":[]})";

// Takes the result without checking it, so it is meant for literals known to parse.
ChatId chat(std::string_view text) {
  return *ChatId::from_str(text);
}

// Fills many stored fields with values that differ from their defaults, so that losing one shows
// in the round trip. A new stored field should get such a value here. The texts in `images` have
// to be compact already, because reading writes them out anew without spaces and the comparison is
// by text. `explicit_mentions` and `out_of_room_mention` stay unset, since they are not stored and
// would make the result unequal.
XmppMessage full_message() {
  return XmppMessage{
      .id = "42",
      .chat_id = chat("room@conf.example/Nick"),
      .temp_id = "local-1",
      .sender_id = MessageSender::from_str("room@conf.example/Nick").value(),
      .sender_name = "Nick \"N\"\n",
      .real_sender_jid = xmpp::BareJid::parse("nick@example.com").value(),
      .msg_type = MessageType::Location,
      .text = "caf\xC3\xA9 \xF0\x9F\x98\x80 \\ \x01",
      .kind = "groupchat",
      .timestamp_unix = -5,
      .is_outgoing = true,
      .read_receipt = ReadReceipt::Delivered,
      .send_status = SendStatus::Processing,
      .encryption_state = MessageEncryptionState::EncryptedTimeMismatch,
      .encryption_mode = ChatEncryptionMode::OmemoLegacy,
      .link_metadata = LinkMetadata{"https://x", "T", "D", std::nullopt},
      .location =
          GeoLocation{.latitude = 0.1, .longitude = -12.5, .accuracy = 3.25, .label = "here"},
      .live_location = LiveLocationMeta{"live-1", 1700000000, true},
      .roster_jid = xmpp::BareJid::parse("friend@example.com").value(),
      .reply_to_sender_id = MessageSender::from_str("plain text").value(),
      .reply_to_mentioned_jids = {"a@b", "not a jid"},
      .mentioned_jids = {"c@d"},
      .reference_jids = {xmpp::Jid::parse("e@f/g").value(), xmpp::Jid::parse("h").value()},
      .images = {{R"({"url":"https://i","w":3})"}, {"[1,null]"}, {"\"x\""}},
      .is_client_feedback = true,
      .feedback_kind = ClientFeedbackKind::SendBlocked,
      .feedback_severity = ClientFeedbackSeverity::Warning,
      .feedback_action_target =
          ClientFeedbackActionTarget{ClientFeedbackActionTarget::Kind::GroupDevices, "r@c"},
      .has_reactions = true,
      .readers = {{"r1", "Reader", "photo.png"}},
      .lang = "fr",
      .translations = {{"en", "coffee", "fr", "engine", true}},
  };
}

TEST(MessageJson, OnlyChatIdReadsAsDefaultsAndWritesEveryMember) {
  auto read = from_json<XmppMessage>(R"({"chat_id":"A@B.example"})");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, XmppMessage{.chat_id = chat("a@b.example")});
  EXPECT_EQ(to_json(*read), kDefaultMessage);
  // Reading the full text back shows that explicit nulls, empty strings and empty arrays give the
  // same record as leaving those members out.
  auto again = from_json<XmppMessage>(kDefaultMessage);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, *read);
}

TEST(MessageJson, RoundTripsEveryStoredField) {
  auto message = full_message();
  auto text = to_json(message);
  // The text is inspected before it is read back, because a mistake shared by writer and reader
  // would pass the round trip unnoticed.
  EXPECT_THAT(text, HasSubstr(R"("feedback_action_target":{"GroupDevices":"r@c"})"));
  EXPECT_THAT(text, HasSubstr(R"("location":{"latitude":0.1,"longitude":-12.5,"accuracy":3.25,)"
                              R"("altitude":null,"label":"here")"));
  // The three images appear as an object, an array and a string in the list itself; had their
  // texts been written as strings, the quotes would be escaped.
  EXPECT_THAT(text, HasSubstr(R"("images":[{"url":"https://i","w":3},[1,null],"x"])"));
  EXPECT_THAT(text, HasSubstr(R"("timestamp_unix":-5)"));
  EXPECT_THAT(text, HasSubstr(R"("sender_name":"Nick \"N\"\n")"));
  EXPECT_THAT(text, HasSubstr("\"text\":\"caf\xC3\xA9 \xF0\x9F\x98\x80 \\\\ \\u0001\""));
  // A sender need not look like a JID: `plain text` is kept as it is.
  EXPECT_THAT(text, HasSubstr(R"("reply_to_sender_id":"plain text")"));
  auto read = from_json<XmppMessage>(text);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, message);
}

TEST(MessageJson, ExplicitMentionsAndMentionForwardAreNotStored) {
  auto message = XmppMessage{
      .chat_id = chat("a@b.example"),
      .explicit_mentions = {ExplicitMention{.target = {MentionGroup::Channel}}},
      .out_of_room_mention = true,
  };
  auto read = from_json<XmppMessage>(to_json(message));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->explicit_mentions.empty());
  EXPECT_FALSE(read->out_of_room_mention);
  // The pattern matches a member whose name ends in `mention`, such as `out_of_room_mention`. The
  // stored `mentioned_jids` and `reply_to_mentioned_jids` do not trip it, since there `mention` is
  // followed by `ed`.
  EXPECT_THAT(to_json(message), testing::Not(HasSubstr("mention\":")));
}

TEST(MessageJson, SkipsUnknownMembersAndReadsLeniently) {
  // The capture has to exist before the read, or the warnings counted at the end would be missed.
  base::log::ScopedLogCapture log;
  // `explicit_mentions` holds a value that could not be a mention, and `extra` repeats a member
  // inside itself; neither matters, because the values of unknown members are skipped without
  // being checked for either.
  auto read = from_json<XmppMessage>(R"({
    "msg_type": "Text", "explicit_mentions": [1], "extra": {"a": 1, "a": 2},
    "chat_id": "a@b.example",
    "real_sender_jid": "x@@y", "sender_id": "", "roster_jid": "full@jid/res",
    "reference_jids": ["ok@example.com", "bad@@jid", ""],
    "type": {"Image": null}
  })");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // The JSON member is `type`, although the field is `msg_type`. An object with the variant's name
  // and null is accepted in place of the plain name.
  EXPECT_EQ(read->msg_type, MessageType::Image);
  EXPECT_FALSE(read->real_sender_jid.has_value());
  EXPECT_FALSE(read->sender_id.has_value());
  // `full@jid/res` has a resource, so it does not parse as a bare JID. It accounts for one of the
  // three warnings, next to `x@@y` and `bad@@jid`.
  EXPECT_FALSE(read->roster_jid.has_value());
  ASSERT_EQ(read->reference_jids.size(), 1u);
  EXPECT_EQ(read->reference_jids[0].str(), "ok@example.com");
  // Three malformed JIDs, one warning each; the empty ones are silent.
  EXPECT_EQ(log.lines().size(), 3u);

  // Above, a value from `msg_type` could have been overwritten by the later `type`. With
  // `msg_type` alone, the type staying `Unknown` proves that the member is ignored.
  auto skipped = from_json<XmppMessage>(R"({"chat_id":"a@b.example","msg_type":"Text"})");
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->msg_type, MessageType::Unknown);
}

TEST(MessageJson, RejectsWhatDoesNotRead) {
  struct Case {
    const char* json;
    // A part of the expected message, so the wording around it may change freely.
    const char* error;
  };
  // Except in the rows about `chat_id` itself and the last one, a valid `chat_id` is present so
  // that its absence cannot be the cause of the failure. The `location` row shows that repeated
  // members are also found inside nested records. The number 9223372036854775808 is one more than
  // a signed 64-bit integer can hold, so it is an integer but still fails, unlike 1.5, which fails
  // as a fraction.
  const Case cases[] = {
      {R"({"chat_id":"a@b.example","text":null})", "field `text`: expected a string, found null"},
      {R"({"chat_id":"a@b.example","type":"text"})", "unknown variant `text`"},
      {R"({"chat_id":"a@b.example","send_status":"processing"})", "unknown variant"},
      {R"({"id":"1","chat_id":"a@b.example","id":"2"})", "duplicate field `id`"},
      {R"({"chat_id":"a@b.example","chat_id":"a@b.example"})", "duplicate field `chat_id`"},
      {R"({"chat_id":"a@b.example","location":{"latitude":1,"latitude":2}})",
       "duplicate field `latitude`"},
      {R"({"id":"1"})", "missing field `chat_id`"},
      {R"({"chat_id":7})", "field `chat_id`: expected a string, found number"},
      {R"({"chat_id":"a@@b"})", "field `chat_id`: JID"},
      {R"({"chat_id":"a@b.example","timestamp_unix":1.5})", "expected an integer"},
      {R"({"chat_id":"a@b.example","timestamp_unix":9223372036854775808})", "does not fit"},
      {R"({"chat_id":"a@b.example","edited":1})", "expected a boolean"},
      {R"({"chat_id":"a@b.example","feedback_action_target":"Group"})", "one member"},
      {R"({"chat_id":"a@b.example","feedback_action_target":{"Room":"r@c"}})",
       "unknown variant `Room`"},
      {R"({"chat_id":"a@b.example","sender_id":5})", "expected a string or null"},
      {R"({"chat_id":"a@b.example","reference_jids":[1]})", "expected a string"},
      {R"({"chat_id":"a@b.example","mentioned_jids":"a@b"})", "expected an array"},
      {R"({"chat_id":"a@b.example","images":{}})", "expected an array"},
      {R"({"chat_id":"a@b.example",})", "parse error"},
      {R"(["chat_id"])", "expected an object"},
  };
  for (const auto& c : cases) {
    auto read = from_json<XmppMessage>(c.json);
    // Stops at the first document that reads, because `error()` below needs a failed result. A
    // wrong message only marks its row, and the loop goes on.
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_THAT(read.error().to_string(), HasSubstr(c.error)) << c.json;
  }
}

// Variant names are matched with their case, so `processing` is not `Processing`. The object form
// takes null as its only payload here: `{"Queued":null}` reads, `{"Queued":1}` does not. Numbers
// are refused, so the order of the enumerators is not part of the stored form.
TEST(MessageJson, EnumerationsAreWrittenByVariantName) {
  using tessarin_core::json_form::decode;
  using tessarin_core::json_form::to_text;
  using tessarin_core::json_form::Value;
  EXPECT_EQ(to_text(SendStatus::Processing), R"("Processing")");
  EXPECT_FALSE(decode<SendStatus>(Value("processing")).has_value());
  EXPECT_EQ(decode<SendStatus>(Value::parse(R"({"Queued":null})")), SendStatus::Queued);
  EXPECT_FALSE(decode<SendStatus>(Value::parse(R"({"Queued":1})")).has_value());
  EXPECT_FALSE(decode<SendStatus>(Value(4)).has_value());
}

// None of these five records has a required member. The comparison is with a default-constructed
// record, so it follows the defaults set in the types.
TEST(SubRecordJson, EmptyObjectsReadAsDefaults) {
  EXPECT_EQ(from_json<GeoLocation>("{}"), GeoLocation{});
  EXPECT_EQ(from_json<LinkMetadata>("{}"), LinkMetadata{});
  EXPECT_EQ(from_json<LiveLocationMeta>("{}"), LiveLocationMeta{});
  EXPECT_EQ(from_json<MessageReader>("{}"), MessageReader{});
  EXPECT_EQ(from_json<MessageTranslation>("{}"), MessageTranslation{});
}

TEST(SubRecordJson, WritesExactFormsAndReadsThemBack) {
  // The whole number 2 is given for the longitude to show that a floating-point field is written
  // as `2.0`, not as `2`.
  GeoLocation place{.latitude = 48.8566, .longitude = 2, .accuracy = 10.5, .label = "L"};
  EXPECT_EQ(to_json(place),
            R"({"latitude":48.8566,"longitude":2.0,"accuracy":10.5,"altitude":null,)"
            R"("label":"L","locality":"","region":"","country":""})");
  EXPECT_EQ(from_json<GeoLocation>(to_json(place)), place);
  // Integers are numbers too.
  EXPECT_EQ(from_json<GeoLocation>(R"({"latitude":3})")->latitude, 3.0);

  LinkMetadata link{.about = "a", .title = "t"};
  EXPECT_EQ(to_json(link), R"({"about":"a","title":"t","description":"","image":null})");
  // Only the optional `image` accepts null, and it then means no image. `title` is a plain string,
  // so null fails there while a missing member would give the empty string.
  EXPECT_EQ(from_json<LinkMetadata>(R"({"image":null})")->image, std::nullopt);
  EXPECT_EQ(from_json<LinkMetadata>(R"({"image":"data:x"})")->image, "data:x");
  EXPECT_FALSE(from_json<LinkMetadata>(R"({"title":null})").has_value());

  // The expiry time is signed, and -1 is written unchanged.
  EXPECT_EQ(to_json(LiveLocationMeta{"s", -1, true}),
            R"({"session_id":"s","expires_ts":-1,"stopped":true})");
  EXPECT_EQ(to_json(MessageReader{"i", "n", "p"}), R"({"id":"i","name":"n","photo":"p"})");

  // The unknown member holds an array with an object in it, so skipping has to pass over a nested
  // value and not just a scalar.
  auto translation = from_json<MessageTranslation>(R"({"body":"b","weird":[{"x":1}]})");
  ASSERT_TRUE(translation.has_value());
  EXPECT_EQ(*translation, (MessageTranslation{.body = "b"}));
  EXPECT_EQ(to_json(MessageTranslation{"en", "b", "fr", "e", true}),
            R"({"lang":"en","body":"b","source_lang":"fr","engine":"e","reviewed":true})");
}

TEST(SubRecordJson, NumbersAreShortestAndNonFiniteIsNull) {
  // The sum differs from 0.3 in its last bits, so 17 digits are needed to read back the same
  // number; rounding to 0.3 would change it. NaN and infinity have no JSON number and become null.
  // For the optional altitude null is an ordinary value meaning none, but the longitude must be a
  // number, which is why this text cannot be read back.
  GeoLocation place{.latitude = 0.1 + 0.2,
                    .longitude = std::numeric_limits<double>::quiet_NaN(),
                    .altitude = std::numeric_limits<double>::infinity()};
  auto text = to_json(place);
  EXPECT_THAT(text, HasSubstr(R"("latitude":0.30000000000000004,"longitude":null,)"));
  EXPECT_THAT(text, HasSubstr(R"("altitude":null)"));
  EXPECT_EQ(from_json<GeoLocation>(text).has_value(), false);  // null longitude does not read
}

TEST(MentionJson, WritesAndReadsBothTargets) {
  // Setting `notify` to something other than `Normal`, the value written for `person` below, shows
  // that the field is really carried. The unset `begin` and `end` are written as null, not left
  // out.
  ExplicitMention group{.target = {MentionGroup::NoneAff}, .notify = MentionNotify::Suppressed};
  EXPECT_EQ(to_json(group),
            R"({"target":{"Group":"NoneAff"},"notify":"Suppressed","begin":null,"end":null})");
  EXPECT_EQ(from_json<ExplicitMention>(to_json(group)), group);

  // The value 4294967295 is the largest that 32 unsigned bits hold, and `begin` at 0 must be
  // written as 0, distinct from the null of an unset position.
  ExplicitMention person{
      .target = {MentionTarget::Individual{xmpp::Jid::parse("a@b/c").value(), "occ"}},
      .begin = 0,
      .end = 4294967295u};
  EXPECT_EQ(to_json(person), R"({"target":{"Individual":{"jid":"a@b/c","occupant_id":"occ"}},)"
                             R"("notify":"Normal","begin":0,"end":4294967295})");
  EXPECT_EQ(from_json<ExplicitMention>(to_json(person)), person);

  // A malformed JID inside the target costs only that JID: the mention still reads, as an
  // individual with neither JID nor occupant id. The members also come in another order than they
  // are written in, which reading allows.
  auto lenient = from_json<ExplicitMention>(
      R"({"notify":"Active","target":{"Individual":{"jid":"x@@y"}},"begin":null})");
  ASSERT_TRUE(lenient.has_value()) << lenient.error().to_string();
  EXPECT_EQ(*lenient, (ExplicitMention{.target = {MentionTarget::Individual{}},
                                       .notify = MentionNotify::Active}));
}

TEST(MentionJson, RejectsBadForms) {
  // The first two rows each lack one of the two required members. The next ones give a target as a
  // bare string, with a name in the wrong case, with two members at once, and with a number as
  // occupant id. The positions -1 and 4294967296 lie just outside the range of 32 unsigned bits,
  // and the last row repeats a member even though both values agree.
  const char* cases[] = {
      R"({"target":{"Group":"Channel"}})",
      R"({"notify":"Normal"})",
      R"({"target":"Channel","notify":"Normal"})",
      R"({"target":{"Group":"channel"},"notify":"Normal"})",
      R"({"target":{"Group":"Channel","Individual":{}},"notify":"Normal"})",
      R"({"target":{"Individual":{"occupant_id":3}},"notify":"Normal"})",
      R"({"target":{"Group":"Hats"},"notify":"Normal","begin":-1})",
      R"({"target":{"Group":"Hats"},"notify":"Normal","end":4294967296})",
      R"({"target":{"Group":"Hats"},"notify":"Normal","notify":"Normal"})",
  };
  for (const char* json : cases) {
    // Only the failure is checked, not its message, and the loop continues so that each row that
    // reads is reported with its text.
    EXPECT_FALSE(from_json<ExplicitMention>(json).has_value()) << json;
  }
}

// Goes through `encode` and `decode` on value trees without any text between, as code does that
// puts a record into a larger document. The vector shows that lists of records work without a
// codec written for that list here.
TEST(ValueTree, SubRecordsReadFromTreesBuiltInMemory) {
  namespace jf = tessarin_core::json_form;
  jf::Value meta = jf::Value::object();
  meta["location"] = jf::encode(GeoLocation{.latitude = 1.5, .country = "FR"});
  meta["translations"] = jf::encode(std::vector<MessageTranslation>{{.lang = "de"}});
  auto location = jf::decode<GeoLocation>(meta["location"]);
  // The result is dereferenced next, so the test has to stop here if decoding failed.
  ASSERT_TRUE(location.has_value());
  EXPECT_EQ(location->country, "FR");
  auto translations = jf::decode<std::vector<MessageTranslation>>(meta["translations"]);
  ASSERT_TRUE(translations.has_value());
  EXPECT_EQ(translations->at(0).lang, "de");
}

}  // namespace
