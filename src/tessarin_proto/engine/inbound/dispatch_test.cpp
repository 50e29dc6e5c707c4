/*
 * Feeds hand-written XML to route_stanza_with_context and checks the events, replies and side data
 * that come back. No database is involved: `route` builds the InboundStanza itself, so context
 * that resolve() would look up is given by hand, as a chat id or, in the mention test, as
 * `sender_is_group`. `carbon` wraps one of two shared inner messages, whose addresses decide which
 * way the conversation runs. Events are picked out by type, because one stanza can yield several,
 * such as a message and a chat state.
 */
#include "tessarin_proto/engine/inbound/dispatch.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/log_capture.hpp"
#include "tessarin_proto/engine/inbound/test_support.hpp"
#include "tessarin_proto/env_test_support.hpp"
#include "tessarin_proto/events.hpp"

namespace {

namespace models = tessarin_core::models;
namespace events = tessarin_proto::events;
using namespace tessarin_proto::engine::inbound;
using tessarin_core::enums::MessageType;
using tessarin_core::enums::ReadReceipt;
using test_support::events_of;
using test_support::stanza;
using Provenance = message::MessageProvenance;

constexpr std::string_view kMe = "juliet@capulet.example";

// Classifies a message with the plain form (or the direct-chat form when `chat` is given).
InboundOutcome route(std::string_view xml, std::string_view nick = "",
                     std::optional<std::string> chat = std::nullopt) {
  // The form stays Plain and `sender_is_group` stays unset, which dispatch reads as no stored
  // group chat: a mention forward sent through this helper would be refused.
  InboundStanza in{.stanza = stanza(xml)};
  if (chat) {
    // Form and chat are set together, because dispatch passes the chat on as a hint only for the
    // direct-chat form.
    in.form = InboundStanza::Form::DirectChat;
    in.chat = models::ChatId::from_str(*chat).value();
  }
  return route_stanza_with_context(std::move(in), kMe, nick, Provenance::LiveDirect);
}

// `inner` must declare xmlns='jabber:client' itself, since it would otherwise inherit
// urn:xmpp:forward:0 from the forwarded element around it.
std::string carbon(std::string_view direction, std::string_view outer_from,
                   std::string_view inner) {
  return "<message from='" + std::string(outer_from) +
         "' to='juliet@capulet.example/balcony' type='chat'><" + std::string(direction) +
         " xmlns='urn:xmpp:carbons:2'><forwarded xmlns='urn:xmpp:forward:0'>"
         "<delay xmlns='urn:xmpp:delay' stamp='2025-03-01T17:45:00Z'/>" +
         std::string(inner) + "</forwarded></" + std::string(direction) + "></message>";
}

// Written by the contact to another own client, so it fits a received carbon. The receipt request
// and the chat state show what such a carbon still causes, a state event, and what it does not, a
// reply.
constexpr std::string_view kFromRomeo =
    "<message xmlns='jabber:client' from='romeo@montague.example/phone' "
    "to='juliet@capulet.example/desktop' type='chat' id='r1'><body>Hi</body>"
    "<request xmlns='urn:xmpp:receipts'/>"
    "<composing xmlns='http://jabber.org/protocol/chatstates'/></message>";
// Written by another own client, so the partner stands in `to`. The Carbons test looks for its id
// and its body in the log.
constexpr std::string_view kToRomeo =
    "<message xmlns='jabber:client' from='juliet@capulet.example/desktop' "
    "to='romeo@montague.example/phone' type='chat' id='j1'><body>Hello</body>"
    "<active xmlns='http://jabber.org/protocol/chatstates'/></message>";

class Dispatch : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so this object lives exactly as long as one
  // test.
  tessarin_proto::test_support::Isolated isolated;
};

TEST_F(Dispatch, ChatAndGroupchatMessages) {
  auto chat = route(
      "<message from='romeo@montague.example/phone' to='juliet@capulet.example/balcony' "
      "type='chat' id='m1'><body>Wherefore art thou?</body><request xmlns='urn:xmpp:receipts'/>"
      "<active xmlns='http://jabber.org/protocol/chatstates'/>"
      "<stanza-id xmlns='urn:xmpp:sid:0' id='forged' by='romeo@montague.example'/></message>",
      "", "romeo@montague.example");
  auto received = events_of<events::MessageReceived>(chat);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].message.text, "Wherefore art thou?");
  EXPECT_EQ(received[0].message.chat_id.str(), "romeo@montague.example");
  // Only the own archive's stanza id counts; the sender's is ignored.
  EXPECT_EQ(received[0].message.stanza_id, "");
  // One answer, to the receipt request; the body and the active state ask for none.
  EXPECT_EQ(chat.replies.size(), 1u);
  auto states = events_of<events::ChatStateUpdated>(chat);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].update.state, events::ChatState::Active);
  EXPECT_EQ(chat.events.back().tag(), 10u);  // the chat state comes last

  // The resource of `from` equals the own nick, so this is the room sending an own message back.
  auto reflection = route(
      "<message from='coven@chat.shakespeare.example/juliet' to='juliet@capulet.example/balcony' "
      "type='groupchat' id='g1'><body>Double, double</body><markable "
      "xmlns='urn:xmpp:chat-markers:0'/><stanza-id xmlns='urn:xmpp:sid:0' id='s1' "
      "by='coven@chat.shakespeare.example'/></message>",
      "juliet");
  received = events_of<events::MessageReceived>(reflection);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].message.is_outgoing);
  // The room's echo counts as delivery, whereas the sent carbon in the next test gives just Sent.
  EXPECT_EQ(received[0].message.read_receipt, ReadReceipt::Delivered);
  EXPECT_EQ(received[0].message.stanza_id, "s1");
  EXPECT_TRUE(reflection.replies.empty());  // never a marker for an own message

  // The same room, but under another nick, so the markable element is answered this time.
  auto occupant = route(
      "<message from='coven@chat.shakespeare.example/romeo' to='juliet@capulet.example/balcony' "
      "type='groupchat' id='g2'><body>toil and trouble</body><markable "
      "xmlns='urn:xmpp:chat-markers:0'/><stanza-id xmlns='urn:xmpp:sid:0' id='s2' "
      "by='coven@chat.shakespeare.example'/><composing "
      "xmlns='http://jabber.org/protocol/chatstates'/></message>",
      "juliet");
  ASSERT_EQ(occupant.replies.size(), 1u);
  // The marker names the room's stanza id s2, not the message id g2 that the sender chose.
  EXPECT_EQ(occupant.replies[0].child("received", "urn:xmpp:chat-markers:0")->attr("id"), "s2");
  states = events_of<events::ChatStateUpdated>(occupant);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0].update.is_group);
  EXPECT_EQ(states[0].update.sender_id, "romeo");
}

TEST_F(Dispatch, Carbons) {
  auto& log = base::log::LogCapture::instance();
  // Marks where the log stands, so that lines written by earlier tests in the same process are not
  // counted below.
  const auto before = log.size();

  auto received = route(carbon("received", "juliet@capulet.example", kFromRomeo));
  // For a received carbon dispatch rewrites MessageReceived as NotificationMessage, so the first
  // must be gone and the second there once.
  EXPECT_TRUE(events_of<events::MessageReceived>(received).empty());
  auto notified = events_of<events::NotificationMessage>(received);
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].message.text, "Hi");
  EXPECT_FALSE(notified[0].message.is_outgoing);
  // 2025-03-01 begins at 1740787200 in Unix seconds; 17:45 adds 63900, which makes 1740851100.
  EXPECT_EQ(notified[0].message.timestamp_unix, 1740851100);  // the carbon's delay
  EXPECT_TRUE(received.replies.empty());  // the receiving client answers, not this one
  // Other events are not rewritten: the inner composing state comes through as it is.
  EXPECT_EQ(events_of<events::ChatStateUpdated>(received).size(), 1u);

  auto sent = route(carbon("sent", "juliet@capulet.example", kToRomeo));
  // A sent carbon keeps MessageReceived, and its chat is the inner `to` without the resource.
  auto own = events_of<events::MessageReceived>(sent);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(own[0].message.is_outgoing);
  EXPECT_EQ(own[0].message.read_receipt, ReadReceipt::Sent);
  EXPECT_EQ(own[0].message.chat_id.str(), "romeo@montague.example");
  // The inner message does carry an active state, but it is the user's own and gives no event.
  EXPECT_TRUE(events_of<events::ChatStateUpdated>(sent).empty());

  // Another account cannot put words into the own account's mouth.
  auto forged = route(carbon("sent", "mallory@evil.example/x", kToRomeo));
  // The whole stanza is dropped, not just its wrapper, so the outer message leaves nothing either.
  EXPECT_TRUE(forged.empty());
  auto lines = log.lines_since(before);
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& l) {
                                    return l.find(
                                               "dropping forged carbon: carbon from "
                                               "mallory@evil.example/x is not our own bare "
                                               "JID juliet@capulet.example") != std::string::npos;
                                  }),
            1);

  // A wrapper that does not read is skipped; the message is routed as it stands.
  auto malformed = route(
      "<message from='juliet@capulet.example' type='chat' to='juliet@capulet.example/balcony'>"
      "<sent xmlns='urn:xmpp:carbons:2'/><body>odd</body></message>");
  // The outer `from` is the own bare JID, so the sender check passes; then the empty `sent`
  // element fails to parse and the loop in dispatch ends without a carbon.
  EXPECT_EQ(events_of<events::MessageReceived>(malformed).size(), 1u);

  // The carbon's debug line names addresses and ids; no body of a carbon reaches the log.
  EXPECT_TRUE(
      log.contains("carbon received: direction=sent outer_from=Some(\"juliet@capulet.example\")"));
  EXPECT_TRUE(log.contains("inner_id=Some(\"j1\") omemo2=false xml=<redacted>"));
  for (const auto& line : log.lines_since(before)) {
    EXPECT_EQ(line.find("Hello"), std::string::npos) << line;
    // The tag check catches raw XML of whichever carbon was logged, also of those with another
    // body.
    EXPECT_EQ(line.find("<body>"), std::string::npos) << line;
  }
}

TEST_F(Dispatch, MentionForwards) {
  // The room is a stored group chat.
  InboundStanza in{
      .stanza =
          stanza("<message from='coven@chat.shakespeare.example' to='juliet@capulet.example'>"
                 "<mentions xmlns='urn:xmpp:mmn:0'><forwarded xmlns='urn:xmpp:forward:0'>"
                 "<delay xmlns='urn:xmpp:delay' stamp='2025-03-01T17:45:00Z'/>"
                 "<message from='coven@chat.shakespeare.example/romeo' "
                 "to='coven@chat.shakespeare.example' "
                 "type='groupchat' id='g9'><body>juliet: look</body>"
                 "<occupant-id xmlns='urn:xmpp:occupant-id:0' id='occ-r'/>"
                 "<reactions xmlns='urn:xmpp:reactions:0' id='x'/></message></forwarded></mentions>"
                 "</message>"),
      .sender_is_group = true};
  // The own nick is empty, so `sender_is_group` alone lets the forward through.
  auto outcome = route_stanza_with_context(std::move(in), kMe, "", Provenance::LiveDirect);
  auto notified = events_of<events::NotificationMessage>(outcome);
  ASSERT_EQ(notified.size(), 1u);
  // Classified as a plain message, whatever else it carries.
  EXPECT_EQ(notified[0].message.text, "juliet: look");
  // Dispatch gives the inner message the MentionForward provenance, and the result carries this
  // flag.
  EXPECT_TRUE(notified[0].message.out_of_room_mention);
  EXPECT_EQ(notified[0].message.timestamp_unix, 1740851100);
  // The inner message has a reactions element, but dispatch hands a mention to
  // process_full_message instead of route_classified_message, so no reaction comes out.
  EXPECT_TRUE(outcome.reactions.empty());
  // Dispatch reads this from the inner message before moving that message away, and appends it
  // once the outcome exists.
  EXPECT_EQ(outcome.occupant_identifiers,
            (std::vector<OccupantIdentifierRef>{
                {"coven@chat.shakespeare.example", "romeo", "occ-r", std::nullopt}}));
}

TEST_F(Dispatch, RepliesMentionsAndMedia) {
  struct Case {
    const char* name;
    std::string inner;
    std::function<void(const models::XmppMessage&)> check;
  };
  // "> 🐢 Wherefore?\n" is 15 characters; the answer has an astral character too.
  const std::string reply =
      "<body>&gt; \xF0\x9F\x90\xA2 Wherefore?\n\xF0\x9F\x8C\xB9 Here!</body>"
      "<reply xmlns='urn:xmpp:reply:0' to='juliet@capulet.example/balcony' id='q1'/>"
      "<fallback xmlns='urn:xmpp:fallback:0' for='urn:xmpp:reply:0'>"
      "<body start='0' end='15'/></fallback>";
  const Case cases[] = {
      {"a reply with its quote as fallback", reply,
       [](const models::XmppMessage& m) {
         // Offsets count code points: `> ` is 2, the turtle 1, the space 1, `Wherefore?` 10 and
         // the line feed 1, so end='15' cuts just behind the quote. In UTF-8 bytes the quote is 18
         // long, and a cut at 15 would leave `e?` and the line feed in the text.
         EXPECT_EQ(m.text, "\xF0\x9F\x8C\xB9 Here!");
         EXPECT_EQ(m.reply_to_id, "q1");
         EXPECT_EQ(m.reply_to_text, "\xF0\x9F\x90\xA2 Wherefore?");
         // The reply's `to` is a resource of the own account.
         EXPECT_TRUE(m.is_reply_to_me);
       }},
      {"mentions",
       "<body>juliet look</body><reference xmlns='urn:xmpp:reference:0' type='mention' "
       "uri='xmpp:juliet%40capulet.example?message' begin='0' end='6'/>"
       "<mention xmlns='urn:xmpp:mentions:0' jid='juliet@capulet.example' begin='0' end='6'/>",
       [](const models::XmppMessage& m) {
         ASSERT_EQ(m.reference_jids.size(), 1u);
         // The %40 of the URI is decoded and its ?message query dropped, which leaves the bare
         // JID.
         EXPECT_EQ(m.reference_jids[0].str(), kMe);
         EXPECT_EQ(m.explicit_mentions.size(), 1u);
       }},
      {"out-of-band data",
       "<body>https://up.example/a/photo.jpg</body><x xmlns='jabber:x:oob'>"
       "<url>https://up.example/a/photo.jpg</url></x>",
       [](const models::XmppMessage& m) {
         // The stanza gives no media type, so the kind of file can come only from the URL.
         EXPECT_EQ(m.msg_type, MessageType::Image);
         EXPECT_EQ(m.media_path, "https://up.example/a/photo.jpg");
         // The body merely repeats the URL, so it is not kept as text.
         EXPECT_EQ(m.text, "");
       }},
      {"a local file is never fetched",
       "<body>see</body><x xmlns='jabber:x:oob'><url>file:///etc/passwd</url></x>",
       [](const models::XmppMessage& m) {
         // A file: URL names something on the own machine, so no media path is taken from it and
         // the message stays text.
         EXPECT_EQ(m.msg_type, MessageType::Text);
         EXPECT_EQ(m.media_path, "");
       }},
      {"stateless file sharing",
       "<file-sharing xmlns='urn:xmpp:sfs:0'><file xmlns='urn:xmpp:file:metadata:0'>"
       "<media-type>audio/ogg</media-type><name>note.ogg</name></file>"
       "<sources><url-data xmlns='http://jabber.org/protocol/url-data' "
       "target='https://up.example/n.ogg'/></sources></file-sharing>",
       [](const models::XmppMessage& m) {
         // There is no body here: the file metadata and the source are enough to make a message.
         EXPECT_EQ(m.file_name, "note.ogg");
         EXPECT_EQ(m.media_path, "https://up.example/n.ogg");
       }},
      {"an encrypted file source",
       "<file-sharing xmlns='urn:xmpp:sfs:0'><sources><encrypted xmlns='urn:xmpp:esfs:0' "
       "cipher='urn:xmpp:ciphers:aes-256-gcm-nopadding:0'>"
       "<key>AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=</key><iv>AAECAwQFBgcICQoL</iv>"
       "<sources><url-data xmlns='http://jabber.org/protocol/url-data' "
       "target='https://up.example/e.jpg'/></sources></encrypted></sources></file-sharing>",
       [](const models::XmppMessage& m) {
         // The https target comes back under the aesgcm scheme, and in image_source instead of
         // media_path. The comparison stops at the `#`, so the content of the fragment is not
         // checked.
         EXPECT_TRUE(m.image_source.starts_with("aesgcm://up.example/e.jpg#")) << m.image_source;
         EXPECT_EQ(m.media_path, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = route(
        "<message from='romeo@montague.example/phone' to='juliet@capulet.example/balcony' "
        "type='chat' id='m1'>" +
        c.inner + "</message>");
    auto received = events_of<events::MessageReceived>(outcome);
    // ASSERT leaves the whole test: received[0] is not read when there is none, but the remaining
    // rows are skipped too.
    ASSERT_EQ(received.size(), 1u);
    c.check(received[0].message);
  }
}

}  // namespace
