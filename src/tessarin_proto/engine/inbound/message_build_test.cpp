/*
 * Feeds whole stanzas to the record builder and checks the fields of what comes back. A row holds
 * a stanza, the context of the route it took and a function that inspects the record; a single
 * runner parses, builds and hands the record over. Small helpers wrap inner XML in the usual
 * one-to-one or room stanza, so a test spells out only what it adds.
 */
#include "tessarin_proto/engine/inbound/message_build.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tessarin_core/settings.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_proto/env_test_support.hpp"
#include "xmpp/xml_test_support.hpp"

namespace {

namespace models = tessarin_core::models;
using tessarin_core::enums::MessageType;
using tessarin_core::enums::ReadReceipt;
using namespace tessarin_proto::engine::inbound::message;
using xmpp::test_support::xml;

// The stanzas below spell this address out again, so both have to change together.
constexpr std::string_view kMe = "juliet@capulet.example";
constexpr std::string_view kGeoNs = " xmlns='http://jabber.org/protocol/geoloc'";

// The context of a message that came in directly: provenance, delay and archive flag keep their
// defaults. The nick matters for rooms only.
MessageRouteContext live(std::string nick = "") {
  return {.own_bare_jid = std::string(kMe), .own_room_nick = std::move(nick)};
}

// Both arguments are pasted in as raw XML and must already be escaped. `attrs` lands inside the
// opening tag.
std::string chat(std::string_view inner, std::string_view attrs = "") {
  return "<message xmlns='jabber:client' from='romeo@montague.example/orchard' "
         "to='juliet@capulet.example/balcony' type='chat' id='m1' " +
         std::string(attrs) + ">" + std::string(inner) + "</message>";
}

// The nick becomes the resource of `from`, so passing the own nick gives a message reflected by
// the room.
std::string group(std::string_view nick, std::string_view inner) {
  return "<message xmlns='jabber:client' from='room@chat.example/" + std::string(nick) +
         "' to='juliet@capulet.example/balcony' type='groupchat' id='g1'>" + std::string(inner) +
         "</message>";
}

struct Case {
  const char* name;
  std::string stanza;
  MessageRouteContext context;
  // Checks the record; none when the builder must yield nothing.
  std::function<void(const models::XmppMessage&)> check;
  // Most rows leave this out and so require content.
  bool allow_empty = false;
};

// A check left as {} stands for "no record". The ASSERT returns from this function only, so a
// failed row does not stop the rows after it, and the trace names the row that failed.
void run(const Case& c) {
  SCOPED_TRACE(c.name);
  auto record = build_xmpp_message_with_context_inner(xml(c.stanza), c.context, c.allow_empty);
  if (!c.check) {
    EXPECT_EQ(record, std::nullopt);
    return;
  }
  ASSERT_TRUE(record.has_value());
  c.check(*record);
}

// googletest makes a new fixture object for each test, so the isolation object is built before the
// test body runs and destroyed after it.
class BuildMessage : public ::testing::Test {
 protected:
  tessarin_proto::test_support::Isolated isolated;
};

TEST_F(BuildMessage, PlainChatMessage) {
  run({"chat",
       chat("<body>Wherefore art thou?</body><origin-id xmlns='urn:xmpp:sid:0' id='o1'/>"
            "<stanza-id xmlns='urn:xmpp:sid:0' id='s1' by='juliet@capulet.example'/>"
            "<occupant-id xmlns='urn:xmpp:occupant-id:0' id='ignored'/>"
            "<delay xmlns='urn:xmpp:delay' stamp='2025-03-01T17:45:30Z'/>"),
       live(), [](const models::XmppMessage& m) {
         EXPECT_EQ(m.id, "m1");
         EXPECT_EQ(m.chat_id.str(), "romeo@montague.example");
         EXPECT_EQ(m.sender_id->bare()->str(), "romeo@montague.example");
         // The sender's address has no display name to offer, so the part before the "@" is
         // expected.
         EXPECT_EQ(m.sender_name, "romeo");
         EXPECT_EQ(m.text, "Wherefore art thou?");
         EXPECT_EQ(m.msg_type, MessageType::Text);
         EXPECT_EQ(m.kind, "chat");
         EXPECT_EQ(m.stanza_id, "s1");
         EXPECT_EQ(m.origin_id, "o1");
         EXPECT_EQ(m.occupant_id, "");  // only group messages carry one
         // 2025-03-01T17:45:30Z in Unix seconds, taken from the delay inside the stanza as the
         // context has none.
         EXPECT_EQ(m.timestamp_unix, 1740851130);
         EXPECT_EQ(m.timestamp, "17:45");
         EXPECT_FALSE(m.is_outgoing);
         // A received message keeps the default, since the builder sets a receipt state for
         // outgoing ones alone.
         EXPECT_EQ(m.read_receipt, ReadReceipt::None);
         EXPECT_EQ(m.encryption_state, tessarin_core::enums::MessageEncryptionState::Plaintext);
         EXPECT_EQ(m.caption, "");
         EXPECT_FALSE(m.out_of_room_mention);
         EXPECT_FALSE(m.is_from_archive);
       }});
}

// The stanza alone does not settle these cases: the context adds how the message arrived, the own
// nick and the time given by a wrapper.
TEST_F(BuildMessage, IdentityTimeAndDirection) {
  MessageRouteContext carbon = live();
  carbon.provenance = MessageProvenance::CarbonSent;
  // This is 2025-03-01T17:45:00Z, years away from the 2020 stamp inside the stanza, so the result
  // tells which of the two was used.
  carbon.forward_delay = xmpp::xep::delay::Delay{.stamp = 1740851100};
  MessageRouteContext forward = live("Juliet");
  forward.provenance = MessageProvenance::MentionForward;
  MessageRouteContext archive = live();
  archive.provenance = MessageProvenance::Mam;
  archive.from_archive = true;
  // The last two rows do have a body, so it is the missing chat and not missing content that
  // yields no record.
  const Case cases[] = {
      {"own group message reflected by the room",
       group("Juliet", "<body>hi all</body><occupant-id xmlns='urn:xmpp:occupant-id:0' id='oc'/>"),
       live("Juliet"),
       [](const models::XmppMessage& m) {
         EXPECT_TRUE(m.is_outgoing);
         EXPECT_EQ(m.read_receipt, ReadReceipt::Delivered);
         // In a room the own sender is kept as the bare nick in raw form, not as an address.
         EXPECT_EQ(m.sender_id->raw()->text, "Juliet");
         EXPECT_EQ(m.occupant_id, "oc");
         EXPECT_EQ(m.chat_id.str(), "room@chat.example");
       }},
      {"sent carbon of an own chat message: the wrapper's delay wins",
       "<message xmlns='jabber:client' from='juliet@capulet.example/phone' "
       "to='romeo@montague.example' type='chat'><body>x</body>"
       "<delay xmlns='urn:xmpp:delay' stamp='2020-01-01T00:00:00Z'/></message>",
       carbon,
       [](const models::XmppMessage& m) {
         EXPECT_TRUE(m.is_outgoing);
         EXPECT_EQ(m.read_receipt, ReadReceipt::Sent);
         // For an own message the chat is the other side, here taken from `to`.
         EXPECT_EQ(m.chat_id.str(), "romeo@montague.example");
         EXPECT_EQ(m.sender_str(), kMe);
         EXPECT_EQ(m.timestamp_unix, 1740851100);
         // The stanza has no id attribute, so the builder has to make one.
         EXPECT_TRUE(m.id.starts_with("gen-"));
       }},
      {"mention forward", group("Romeo", "<body>Juliet!</body>"), forward,
       [](const models::XmppMessage& m) { EXPECT_TRUE(m.out_of_room_mention); }},
      {"archive", chat("<body>old</body>"), archive,
       [](const models::XmppMessage& m) { EXPECT_TRUE(m.is_from_archive); }},
      {"group message without from",
       "<message xmlns='jabber:client' type='groupchat'><body>x</body></message>",
       live(),
       {}},
      {"chat message without from or hint",
       "<message xmlns='jabber:client'><body>x</body></message>",
       live(),
       {}},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(BuildMessage, GeneratedIdWhenTheStanzaHasNone) {
  // Read before the build, so neither the seconds in the id nor the timestamp may be smaller.
  const auto before = tessarin_core::time::now_unix();
  auto m = build_xmpp_message_with_context(
      xml("<message xmlns='jabber:client' from='romeo@montague.example'><body>x</body></message>"),
      live());
  ASSERT_TRUE(m.has_value());
  // "gen-", the Unix seconds, "-", the sub-second nanoseconds.
  const auto dash = m->id.find('-', 4);
  // The search starts at position 4 to pass the dash inside "gen-". Both parts must be present
  // before the numbers are cut out below.
  ASSERT_TRUE(m->id.starts_with("gen-") && dash != std::string::npos) << m->id;
  EXPECT_GE(std::stoll(m->id.substr(4, dash - 4)), before);
  // A value of 1000000000 or more would mean that whole seconds were left in the second number.
  EXPECT_LT(std::stoll(m->id.substr(dash + 1)), 1000000000);
  EXPECT_GE(m->timestamp_unix, before);
}

// The element and the URI name different places, 51.5, -0.12 and 48.2, 16.37, so the result shows
// which one gave the position.
TEST_F(BuildMessage, Locations) {
  const std::string geoloc = "<geoloc" + std::string(kGeoNs) +
                             "><lat>51.5</lat><lon>-0.12</lon><locality>London"
                             "</locality></geoloc>";
  // Returns a check for one place. The captures are by value because the returned function
  // outlives this call. The text is expected twice, as text and as caption.
  auto check_location = [](double lat, double lon, std::string label, std::string text) {
    return [=](const models::XmppMessage& m) {
      EXPECT_EQ(m.msg_type, MessageType::Location);
      ASSERT_TRUE(m.location.has_value());
      EXPECT_EQ(m.location->latitude, lat);
      EXPECT_EQ(m.location->longitude, lon);
      EXPECT_EQ(m.location->label, label);
      EXPECT_EQ(m.text, text);
      EXPECT_EQ(m.caption, text);
    };
  };
  // For bodies that resemble a geo: line but are not accepted as one: the text must come through
  // whole, first line included.
  auto text_only = [](std::string text) {
    return [=](const models::XmppMessage& m) {
      EXPECT_EQ(m.msg_type, MessageType::Text);
      EXPECT_EQ(m.location, std::nullopt);
      EXPECT_EQ(m.text, text);
    };
  };
  // With both element and URI, the element gives the position and the URI line is still cut from
  // the text. A latitude of 91 is past the limit of 90, so that body stays plain text. The last
  // row has neither text nor position, and so no record.
  const Case cases[] = {
      {"geo URI on the first line", chat("<body>geo:48.2,16.37\nMeet me here</body>"), live(),
       check_location(48.2, 16.37, "", "Meet me here")},
      {"geoloc element and geo URI", chat("<body>geo:48.2,16.37\nMeet me here</body>" + geoloc),
       live(), check_location(51.5, -0.12, "London", "Meet me here")},
      {"geoloc element and a plain body", chat("<body>I am here</body>" + geoloc), live(),
       check_location(51.5, -0.12, "London", "I am here")},
      {"latitude out of range", chat("<body>geo:91,0\nx</body>"), live(), text_only("geo:91,0\nx")},
      {"the prefix is case-sensitive", chat("<body>GEO:1,2</body>"), live(), text_only("GEO:1,2")},
      {"live location start",
       chat("<body>geo:1,2</body><live-location xmlns='urn:xmpp:live-location:0' id='s' "
            "expires='2025-03-01T17:45:00Z'/>"),
       live(),
       [](const models::XmppMessage& m) {
         // The geo: line supplies the position; without it the live location start would not
         // change the type.
         EXPECT_EQ(m.msg_type, MessageType::LiveLocation);
         EXPECT_EQ(m.live_location, (models::LiveLocationMeta{"s", 1740851100, false}));
         // The geo: line was the whole body, so nothing is left over.
         EXPECT_EQ(m.text, "");
       }},
      {"live location start alone stores nothing",
       chat("<live-location xmlns='urn:xmpp:live-location:0' id='s' "
            "expires='2025-03-01T17:45:00Z'/>"),
       live(),
       {}},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(BuildMessage, RosterShareAndEmptyMessages) {
  // The "delete" item stands first on purpose: taking the first item of whatever action would give
  // a@b.
  const std::string rosterx =
      "<x xmlns='http://jabber.org/protocol/rosterx'><item action='delete' jid='a@b'/>"
      "<item action='add' jid='benvolio@montague.example' name='Benvolio'/></x>";
  // The fallback in the last two rows has no range and so covers the whole body, leaving an empty
  // text. From there only `allow_empty` decides between no record and an empty text record. The
  // roster share alone also gives none, because a share does not count as content.
  const Case cases[] = {
      {"roster share with a body", chat("<body>Ben's address</body>" + rosterx), live(),
       [](const models::XmppMessage& m) {
         EXPECT_EQ(m.msg_type, MessageType::RosterShare);
         EXPECT_EQ(m.roster_jid->str(), "benvolio@montague.example");
         EXPECT_EQ(m.roster_name, "Benvolio");
       }},
      {"roster share alone", chat(rosterx), live(), {}},
      {"whole body is a reaction fallback",
       chat("<body>\xF0\x9F\x91\x8D</body><fallback xmlns='urn:xmpp:fallback:0' "
            "for='urn:xmpp:reactions:0'/>"),
       live(),
       {}},
      {"the same, allowed empty",
       chat("<body>\xF0\x9F\x91\x8D</body><fallback xmlns='urn:xmpp:fallback:0' "
            "for='urn:xmpp:reactions:0'/>"),
       live(),
       [](const models::XmppMessage& m) {
         EXPECT_EQ(m.text, "");
         EXPECT_EQ(m.msg_type, MessageType::Text);
       },
       true},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(BuildMessage, RepliesWithFallbacksInAstralText) {
  // The quote holds a turtle (U+1F422) and the answer an earth globe (U+1F30D): positions
  // count characters, so the quote of 22 characters is 25 bytes.
  const std::string body = "> Romeo \xF0\x9F\x90\xA2 wrote:\n> hi\nAnd I \xF0\x9F\x8C\x8D";
  // Cutting 22 bytes in place of 22 characters would leave "hi\n" in front of the answer.
  const std::string stanza =
      chat("<body>" + body +
           "</body><reply xmlns='urn:xmpp:reply:0' id='orig' "
           "to='romeo@montague.example/orchard'/><fallback xmlns='urn:xmpp:fallback:0' "
           "for='urn:xmpp:reply:0'><body start='0' end='22'/></fallback>");
  // Once "&gt;" is read as one character, "> Juliet: hello\n" has 16 characters, which is the end
  // of the range.
  const std::string to_me =
      group("Romeo",
            "<body>&gt; Juliet: hello\nwelcome</body><reply xmlns='urn:xmpp:reply:0' "
            "id='j1' to='room@chat.example/Juliet'/><fallback xmlns='urn:xmpp:fallback:0' "
            "for='urn:xmpp:reply:0'><body start='0' end='16'/></fallback>");
  const Case cases[] = {
      {"reply to a contact", stanza, live(),
       [](const models::XmppMessage& m) {
         EXPECT_EQ(m.text, "And I \xF0\x9F\x8C\x8D");
         EXPECT_EQ(m.reply_to_id, "orig");
         EXPECT_EQ(m.reply_to_sender_id->occupant()->str(), "romeo@montague.example/orchard");
         // The preview loses the "> " in front of each line and the line break at the end.
         EXPECT_EQ(m.reply_to_text, "Romeo \xF0\x9F\x90\xA2 wrote:\nhi");
         EXPECT_FALSE(m.is_reply_to_me);
       }},
      {"reply to the own room nick", to_me, live("Juliet"),
       [](const models::XmppMessage& m) {
         EXPECT_EQ(m.text, "welcome");
         // The reply is addressed to the own occupant in the room; that is reported by the flag
         // below, and the sender stays unset.
         EXPECT_EQ(m.reply_to_sender_id, std::nullopt);
         EXPECT_EQ(m.reply_to_text, "Juliet: hello");
         EXPECT_TRUE(m.is_reply_to_me);
       }},
  };
  for (const auto& c : cases) run(c);
}

// The URL leaves the text in two ways: in the first case because the body is nothing else, in the
// second because a fallback range marks it.
TEST_F(BuildMessage, MediaTakesTheBodyWhenItOnlyRepeatsTheUrl) {
  const std::string url = "https://upload.example/x/cat.png";
  run({"out-of-band image",
       chat("<body>" + url + "</body><x xmlns='jabber:x:oob'><url>" + url + "</url></x>"), live(),
       [&](const models::XmppMessage& m) {
         EXPECT_EQ(m.msg_type, MessageType::Image);
         EXPECT_EQ(m.media_path, url);
         EXPECT_EQ(m.file_name, "cat.png");
         EXPECT_EQ(m.text, "");
       }});
  // "A cat " fills positions 0 to 5 and the URL is 32 characters long, so the range from 6 to 38
  // covers the URL exactly.
  run({"file sharing with the URL as an sfs fallback",
       chat("<body>A cat " + url +
            "</body><file-sharing xmlns='urn:xmpp:sfs:0'><sources>"
            "<url-data xmlns='http://jabber.org/protocol/url-data' target='" +
            url +
            "'/>"
            "</sources></file-sharing><fallback xmlns='urn:xmpp:fallback:0' for='urn:xmpp:sfs:0'>"
            "<body start='6' end='38'/></fallback>"),
       live(), [&](const models::XmppMessage& m) {
         EXPECT_EQ(m.msg_type, MessageType::Image);
         // The blank before the URL stays, as only the marked range is cut and the rest is not
         // trimmed.
         EXPECT_EQ(m.text, "A cat ");
       }});
}

TEST_F(BuildMessage, TranslationsAndMentions) {
  // "fr" fits neither body, so the own language cannot be why "en" is chosen. Without the
  // descriptor the choice would fall on "de", the first in tag order.
  tessarin_core::settings::set_own_language("fr");
  // Both bodies open with the same 8 characters "> zitat\n", the range that the fallback marks.
  const std::string stanza = chat(
      "<body xml:lang='de'>&gt; zitat\nHallo</body><body xml:lang='en'>&gt; zitat\nHello</body>"
      "<x xmlns='urn:xmpp:langtrans'><translation destination_lang='de' source_lang='en' "
      "engine='deepl' reviewed='true'/></x>"
      "<reply xmlns='urn:xmpp:reply:0' id='q'/><fallback xmlns='urn:xmpp:fallback:0' "
      "for='urn:xmpp:reply:0'><body start='0' end='8'/></fallback>"
      "<reference xmlns='urn:xmpp:reference:0' type='mention' "
      "uri='xmpp:m%C3%BCller@example.org?message#frag'/>"
      "<reference xmlns='urn:xmpp:reference:0' type='data' uri='xmpp:other@example.org'/>"
      "<reference xmlns='urn:xmpp:reference:0' type='mention' uri='xmpp:bad%ZZ@example.org'/>"
      "<mention xmlns='urn:xmpp:mentions:0' jid='juliet@capulet.example' begin='0' end='5'/>");
  run({"inline translations", stanza, live(), [](const models::XmppMessage& m) {
         EXPECT_EQ(m.lang, "en");
         EXPECT_EQ(m.text, "Hello");
         ASSERT_EQ(m.translations.size(), 1u);
         // The reply quote cut from the shown body is cut from the translation that repeats it.
         EXPECT_EQ(m.translations[0],
                   (models::MessageTranslation{"de", "Hallo", "en", "deepl", true}));
         // Of the three references one remains: the second is of type 'data', and "%ZZ" in the
         // third cannot be decoded.
         ASSERT_EQ(m.reference_jids.size(), 1u);
         // "%C3%BC" has become the two UTF-8 bytes of one letter, and the query and fragment are
         // gone.
         EXPECT_EQ(m.reference_jids[0].str(), "m\xC3\xBCller@example.org");
         // The explicit mention is a different element with its own field, so it does not add to
         // the references above.
         ASSERT_EQ(m.explicit_mentions.size(), 1u);
         EXPECT_EQ(m.explicit_mentions[0].begin, 0u);
       }});
}

}  // namespace
