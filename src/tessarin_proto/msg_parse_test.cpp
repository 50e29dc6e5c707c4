/*
 * Runs the message-reading functions over small stanzas written as XML text. Most tests are
 * tables: each row is put into a message element, parsed, handed to one function and compared with
 * the expected result, with the row's name or input printed on a mismatch. The fallback tests also
 * build their elements with a helper and compare the run-based stripping with a plain
 * character-by-character model. Ranges count characters, so several bodies mix one-byte and
 * multi-byte text on purpose.
 */
#include "tessarin_proto/msg_parse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "xmpp/stanza.hpp"
#include "xmpp/xml_test_support.hpp"

namespace {

using tessarin_core::models::ChatId;
using xmpp::test_support::xml;
using namespace tessarin_proto::msg_parse;

// The own bare JID handed to the functions under test; rows whose stanzas carry it, with or
// without a resource, are about the account itself.
constexpr std::string_view kMe = "juliet@capulet.example";

TEST(MessageIdentity, ChatSenderAndDirection) {
  // A chat id with a resource, as a private conversation with a room occupant has it. It must
  // outlive the table, whose rows point to it.
  const auto hint = ChatId::from_str("room@chat.example/Nurse").value();
  struct Case {
    const char* name;
    std::string stanza;
    std::string_view own_nick;
    const ChatId* hint;
    MessageProvenance provenance;
    // Held as text, with none for a message that cannot be placed.
    std::optional<std::string> chat;
    std::string sender, sender_name;
    bool outgoing;
  };
  const Case cases[] = {
      {"occupant", "<message from='room@chat.example/Romeo' type='groupchat'/>", "Juliet", nullptr,
       MessageProvenance::LiveDirect, "room@chat.example", "Romeo", "Romeo", false},
      {"the room itself", "<message from='room@chat.example' type='groupchat'/>", "", nullptr,
       MessageProvenance::LiveDirect, "room@chat.example", "room@chat.example", "room", false},
      {"nick written like a JID",
       "<message from='room@chat.example/tybalt@verona' "
       "type='groupchat'/>",
       "", nullptr, MessageProvenance::LiveDirect, "room@chat.example", "tybalt@verona", "tybalt",
       false},
      {"room reflection of an own message",
       "<message from='room@chat.example/Juliet' type='groupchat'/>", "Juliet", &hint,
       MessageProvenance::LiveDirect, "room@chat.example", "Juliet", "Juliet", true},
      {"no own nick: only a sent carbon is outgoing",
       "<message from='room@chat.example/Juliet' type='groupchat'/>", "", nullptr,
       MessageProvenance::LiveDirect, "room@chat.example", "Juliet", "Juliet", false},
      {"group message without from", "<message type='groupchat'/>", "Juliet", nullptr,
       MessageProvenance::LiveDirect, std::nullopt, "", "", false},
      {"incoming chat", "<message from='romeo@montague.example/orchard' type='chat'/>", "", nullptr,
       MessageProvenance::LiveDirect, "romeo@montague.example", "romeo@montague.example", "romeo",
       false},
      {"private message with a hint", "<message from='room@chat.example/Nurse' type='chat'/>", "",
       &hint, MessageProvenance::LiveDirect, "room@chat.example/Nurse", "room@chat.example/Nurse",
       "Nurse", false},
      {"sent carbon without hint",
       "<message from='juliet@capulet.example/balcony' to='romeo@montague.example/orchard' "
       "type='chat'/>",
       "", nullptr, MessageProvenance::CarbonSent, "romeo@montague.example", std::string(kMe),
       "juliet", true},
      {"own message from another client",
       "<message from='juliet@capulet.example/phone' to='nurse@capulet.example'/>", "", nullptr,
       MessageProvenance::LiveDirect, "nurse@capulet.example", std::string(kMe), "juliet", true},
      {"incoming without from or hint", "<message to='juliet@capulet.example'/>", "", nullptr,
       MessageProvenance::LiveDirect, std::nullopt, "", "", false},
  };
  for (const auto& c : cases) {
    // Drops the eight characters of "<message" and writes them again with the client namespace, so
    // the rows can leave it out.
    auto m = xml("<message xmlns='jabber:client'" + c.stanza.substr(8));
    auto id = message_identity(m, {kMe, c.own_nick, c.hint, c.provenance});
    EXPECT_EQ(id.chat ? std::optional(id.chat->str()) : std::nullopt, c.chat) << c.name;
    EXPECT_EQ(id.sender, c.sender) << c.name;
    EXPECT_EQ(id.sender_name, c.sender_name) << c.name;
    EXPECT_EQ(id.outgoing, c.outgoing) << c.name;
  }
}

TEST(MessageIds, StanzaIdOnlyFromTheArchiveOfTheConversation) {
  // Given by the room under its bare JID: the only kind of id a group message may take.
  const std::string room_id =
      "<stanza-id xmlns='urn:xmpp:sid:0' id='room-1' by='room@chat.example'/>";
  // Given by the own account's server: valid for one-to-one messages and ignored in a room.
  const std::string server_id =
      "<stanza-id xmlns='urn:xmpp:sid:0' id='srv-1' by='juliet@capulet.example'/>";
  // Names another user's bare JID, which is neither the room nor the own account.
  const std::string forged =
      "<stanza-id xmlns='urn:xmpp:sid:0' id='forged' by='romeo@montague.example'/>";
  const std::string origin = "<origin-id xmlns='urn:xmpp:sid:0' id='o-1'/>";
  // Ids a sender wrote with a resource on the archive's JID, which the server leaves in place.
  const std::string forged_own =
      "<stanza-id xmlns='urn:xmpp:sid:0' id='forged' by='juliet@capulet.example/x'/>";
  const std::string forged_room =
      "<stanza-id xmlns='urn:xmpp:sid:0' id='forged' by='room@chat.example/Romeo'/>";
  struct Case {
    const char* name;
    std::string attrs, payloads;
    MessageIds ids;
  };
  // The two kinds of conversation settle duplicates in opposite ways: room-1 followed by room-2
  // gives room-2, while srv-1 followed by srv-2 gives srv-1. An empty stanza-id does not count as
  // the first one, so srv-1 still wins after it. Where no id names the right archive the stanza id
  // stays empty, and the origin id is read regardless.
  const Case cases[] = {
      {"room first",
       "type='groupchat' from='room@chat.example/Romeo'",
       room_id + server_id,
       {"room-1", ""}},
      {"room last",
       "type='groupchat' from='room@chat.example/Romeo'",
       server_id + room_id + origin,
       {"room-1", "o-1"}},
      {"group message with only the own server's id",
       "type='groupchat' from='room@chat.example/R'",
       server_id,
       {"", ""}},
      {"last room id wins",
       "type='groupchat' from='room@chat.example/R'",
       room_id + "<stanza-id xmlns='urn:xmpp:sid:0' id='room-2' by='room@chat.example'/>",
       {"room-2", ""}},
      {"one-to-one",
       "type='chat' from='romeo@montague.example/o'",
       forged + server_id +
           "<stanza-id xmlns='urn:xmpp:sid:0' id='srv-2' by='juliet@capulet.example'/>",
       {"srv-1", ""}},
      {"one-to-one with only a stranger's id",
       "type='chat' from='romeo@montague.example/o'",
       forged + origin,
       {"", "o-1"}},
      {"one-to-one id by the own JID with a resource before the server's",
       "type='chat' from='romeo@montague.example/o'",
       forged_own + server_id,
       {"srv-1", ""}},
      {"one-to-one id by the own JID with a resource alone",
       "type='chat' from='romeo@montague.example/o'",
       forged_own,
       {"", ""}},
      {"room id by an occupant after the room's",
       "type='groupchat' from='room@chat.example/Romeo'",
       room_id + forged_room,
       {"room-1", ""}},
      {"room id by an occupant alone",
       "type='groupchat' from='room@chat.example/Romeo'",
       forged_room,
       {"", ""}},
      {"empty ids are skipped",
       "type='chat' from='romeo@montague.example/o'",
       "<stanza-id xmlns='urn:xmpp:sid:0' id='' by='juliet@capulet.example'/>"
       "<origin-id xmlns='urn:xmpp:sid:0' id=''/>" +
           server_id + origin,
       {"srv-1", "o-1"}},
  };
  for (const auto& c : cases) {
    auto m = xml("<message xmlns='jabber:client' " + c.attrs + ">" + c.payloads + "</message>");
    // The own JID is passed for the room rows too, which shows that the message type, not the
    // argument, decides whose ids count.
    EXPECT_EQ(extract_ids(m, kMe), c.ids) << c.name;
  }
}

TEST(Reply, NamesTheTargetUnlessItIsTheAccount) {
  struct Case {
    std::string payloads;
    ReplyInfo reply;
  };
  // A reply to the account is recognised by the own bare JID, whatever the resource, or by the own
  // nick behind a room's JID; its target sender is then emptied while the id stays. A reply
  // without `to` also has an empty sender, but to_me remains false, so the flag is what tells the
  // two apart.
  const Case cases[] = {
      {"", {}},
      {"<reply xmlns='urn:xmpp:reply:0' id='m1' to='romeo@montague.example/orchard'/>",
       {"m1", "romeo@montague.example/orchard", false}},
      {"<reply xmlns='urn:xmpp:reply:0' id='m1' to='juliet@capulet.example/balcony'/>",
       {"m1", "", true}},
      {"<reply xmlns='urn:xmpp:reply:0' id='m1' to='room@chat.example/Juliet'/>", {"m1", "", true}},
      {"<reply xmlns='urn:xmpp:reply:0' id='m1'/><reply xmlns='urn:xmpp:reply:0' id='m2'/>",
       {"m1", "", false}},
  };
  for (const auto& c : cases) {
    auto m = xml("<message xmlns='jabber:client'>" + c.payloads + "</message>");
    EXPECT_EQ(extract_reply(m, kMe, "Juliet"), c.reply) << c.payloads;
  }
}

// One fallback element for `ns` around the given body elements. With empty `bodies` it has no
// ranges, which means the whole text when stripping and nothing when extracting.
std::string fallback_for(std::string_view ns, std::string_view bodies) {
  return "<fallback xmlns='urn:xmpp:fallback:0' for='" + std::string(ns) + "'>" +
         std::string(bodies) + "</fallback>";
}

TEST(Fallback, StripCountsCharactersNotBytes) {
  const std::string reply_ns = "urn:xmpp:reply:0";
  // 🐢 (U+1F422) and é are one character each; the quote "> 🐢é\n" is 5 characters.
  const std::string astral_body = "> \xF0\x9F\x90\xA2\xC3\xA9\nhi \xF0\x9F\x8C\x8D!";
  // Forty characters, so the expected remainder is plain subtraction: removing 0 to 25 leaves 15.
  const std::string forty(40, 'x');
  struct Case {
    const char* name;
    std::string body, payloads, ns, stripped;
  };
  // Ends are exclusive and clamped to the body: 99 becomes 40, which makes that row a whole-body
  // range that removes nothing. In the astral body the second emoji is character 8, so 8 to 9
  // takes out its four bytes. For the overlap, 4 to 8 goes first and leaves "012389"; 2 to 6 is
  // then applied to those six characters and leaves "01", not the "0189" that a union of the
  // ranges would give.
  const Case cases[] = {
      {"prefix", forty, fallback_for(reply_ns, "<body start='0' end='25'/>"), reply_ns,
       std::string(15, 'x')},
      {"whole body removes nothing", forty, fallback_for(reply_ns, "<body start='0' end='40'/>"),
       reply_ns, forty},
      {"end beyond the body removes nothing", forty, fallback_for(reply_ns, "<body end='99'/>"),
       reply_ns, forty},
      {"astral characters", astral_body, fallback_for(reply_ns, "<body start='0' end='5'/>"),
       reply_ns, "hi \xF0\x9F\x8C\x8D!"},
      {"a range after astral characters", astral_body,
       fallback_for(reply_ns, "<body start='8' end='9'/>"), reply_ns,
       "> \xF0\x9F\x90\xA2\xC3\xA9\nhi !"},
      {"negative start counts as 0", forty, fallback_for(reply_ns, "<body start='-3' end='10'/>"),
       reply_ns, std::string(30, 'x')},
      {"unreadable end counts as the length", "abcdef",
       fallback_for(reply_ns, "<body start='2' end='many'/>"), reply_ns, "ab"},
      {"no body children marks everything", "\xF0\x9F\x91\x8D",
       fallback_for("urn:xmpp:reactions:0", ""), "urn:xmpp:reactions:0", ""},
      {"other namespaces are not stripped", "abcdef",
       fallback_for("urn:xmpp:sfs:0", "<body start='0' end='3'/>"), reply_ns, "abcdef"},
      {"ranges from several elements, highest start first", "0123456789",
       fallback_for(reply_ns, "<body start='0' end='2'/>") +
           fallback_for(reply_ns, "<body start='5' end='7'/>"),
       reply_ns, "234789"},
      {"overlapping ranges each remove from what is left", "0123456789",
       fallback_for(reply_ns, "<body start='2' end='6'/><body start='4' end='8'/>"), reply_ns,
       "01"},
      {"an inverted range is skipped", "abcdef",
       fallback_for(reply_ns, "<body start='4' end='2'/>"), reply_ns, "abcdef"},
  };
  for (const auto& c : cases) {
    auto m = xml("<message xmlns='jabber:client'>" + c.payloads + "</message>");
    EXPECT_EQ(strip_fallback(m, c.body, c.ns), c.stripped) << c.name;
  }
}

// A body of `count` characters that alternate between "a" and the two-byte "é".
std::string alternating(std::size_t count) {
  std::string body;
  // Even positions are one byte and odd ones two, so a mix-up of byte and character offsets shows
  // after the first pair.
  for (std::size_t i = 0; i < count; ++i) body += i % 2 ? "\xC3\xA9" : "a";
  return body;
}

// Removes the ranges one at a time from a list of characters, highest start first: what the
// stripping must give, however it gets there.
std::string strip_one_by_one(std::string_view body, std::vector<std::pair<int, int>> ranges) {
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < body.size();) {
    // Enough for bodies from alternating(), where a byte with the high bit set can only begin the
    // two-byte "é"; longer sequences would be split wrongly.
    const std::size_t length = (static_cast<unsigned char>(body[i]) & 0x80) ? 2 : 1;
    chars.emplace_back(body.substr(i, length));
    i += length;
  }
  // The sort is stable so that ranges with the same start keep their document order, as in
  // strip_fallback. The order can change the result, because an earlier removal may leave too
  // little text for a later range.
  std::ranges::stable_sort(ranges, std::greater<>(), &std::pair<int, int>::first);
  for (auto [start, end] : ranges) {
    // Compared with what is left, not with the original length: a range that no longer fits is
    // skipped whole instead of being shortened.
    if (start >= end || static_cast<std::size_t>(end) > chars.size()) continue;
    chars.erase(chars.begin() + start, chars.begin() + end);
  }
  std::string out;
  for (const auto& c : chars) out += c;
  return out;
}

// Guards the run bookkeeping in strip_fallback with up to 2000 ranges on one body. Rows with an
// outcome that is easy to state give it outright; the others rely on the model above.
TEST(Fallback, StripManyRangesAsFewDo) {
  const std::string ns = "urn:xmpp:reply:0";
  constexpr int kChars = 4000;
  const std::string body = alternating(kChars);
  std::string two_byte_only;
  for (int i = 0; i < kChars / 2; ++i) two_byte_only += "\xC3\xA9";
  // Collects range_of(0) up to range_of(count - 1) in that order, which becomes the document order
  // of the body elements.
  auto ranges = [](int count, auto range_of) {
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < count; ++i) out.push_back(range_of(i));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> ranges;
    // None: what removing them one by one gives.
    std::optional<std::string> stripped;
  };
  const Case cases[] = {
      {"one range", {{0, 2}}, body.substr(3)},
      {"every other character, one range each",
       ranges(kChars / 2,
              [](int i) {
                // Each range covers one "a", so the 2000 two-byte characters remain.
                return std::pair{2 * i, 2 * i + 1};
              }),
       two_byte_only},
      {"the same first character a thousand times",
       ranges(1000,
              [](int) {
                // Each pass removes whatever is first by then. A thousand characters go, 500 of
                // one byte and 500 of two, hence the 1500 bytes cut from the front.
                return std::pair{0, 1};
              }),
       body.substr(1500)},
      {"nested ranges until the text is too short for them",
       ranges(1000,
              [](int i) {
                // Range i is 2i + 1 long, and i * i characters are gone before its turn. The range
                // for i = 44 ends at 2045 and still fits the 2064 that are left; after it 1975
                // remain, so i = 45, ending at 2046, and the longer ones behind it are skipped.
                return std::pair{2000 - i, 2001 + i};
              }),
       std::nullopt},
      {"overlapping ranges of many lengths",
       ranges(1000,
              [](int i) {
                // Multiplying by 37 scatters the starts, so document order differs from the order
                // of removal. Keeping them below 3950, with lengths under 50, holds the ends
                // inside the body; the model does not clamp, so an end beyond it would be treated
                // differently there.
                const int start = (i * 37) % (kChars - 50);
                // When i is a multiple of 50 the range is empty and must remove nothing.
                return std::pair{start, start + i % 50};
              }),
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::string bodies;
    for (auto [start, end] : c.ranges) {
      bodies += "<body start='" + std::to_string(start) + "' end='" + std::to_string(end) + "'/>";
    }
    auto m = xml("<message xmlns='jabber:client'>" + fallback_for(ns, bodies) + "</message>");
    // The model's result is used only where the row states none.
    EXPECT_EQ(strip_fallback(m, body, ns), c.stripped.value_or(strip_one_by_one(body, c.ranges)))
        << c.name;
  }
}

TEST(Fallback, ExtractGivesTheMarkedTextTrimmed) {
  const std::string ns = "urn:xmpp:reply:0";
  // The quote is characters 0 to 20, the turtle being one of them, and "Answer" starts at 21; both
  // line breaks, at 15 and 20, belong to the quote.
  const std::string body = "> Romeo \xF0\x9F\x90\xA2 wrote\n> hi\nAnswer";
  struct Case {
    std::string payloads;
    std::optional<std::string> text;
  };
  // Pieces are joined in order of their start with nothing between them, so 16 to 20 listed before
  // 0 to 7 still gives "> Romeo> hi". An element without ranges yields none here, although
  // stripping would take it as the whole body.
  const Case cases[] = {
      {fallback_for(ns, "<body start='0' end='21'/>"), "> Romeo \xF0\x9F\x90\xA2 wrote\n> hi"},
      {fallback_for(ns, "<body/>"), body},  // the whole body counts here
      {fallback_for(ns, ""), std::nullopt},
      {fallback_for(ns, "<body start='16' end='20'/><body start='0' end='7'/>"), "> Romeo> hi"},
      {fallback_for(ns, "<body start='20' end='21'/>"), std::nullopt},  // only a line break
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = xml("<message xmlns='jabber:client'>" + c.payloads + "</message>");
    EXPECT_EQ(extract_fallback_text(m, body, ns), c.text) << c.payloads;
  }
}

TEST(Fallback, ReplyPreviewDropsOneQuoteMarkerPerLine) {
  struct Case {
    std::string in, out;
  };
  // White space goes on both sides of the marker, but only one marker does, so ">> nested" keeps
  // its second ">". The carriage return is dropped together with its line break, while spaces at
  // the end of an inner line stay. The final trim removes the empty line that a closing line break
  // leaves.
  const Case cases[] = {
      {"> first\n>  second\n> third", "first\nsecond\nthird"},
      {"> keeps trailing  \r\n>> nested\n", "keeps trailing  \n> nested"},
      {"  plain\n   > indented", "plain\nindented"},
      {"> ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_reply_fallback_preview(c.in), c.out) << c.in;
}

// A notification to the account from `from`, with `forwarded` placed inside its mentions element.
std::string mention_notification(std::string_view from, std::string_view forwarded) {
  return "<message xmlns='jabber:client' from='" + std::string(from) +
         "' to='juliet@capulet.example'><mentions xmlns='urn:xmpp:mmn:0'>" +
         std::string(forwarded) + "</mentions></message>";
}

TEST(MentionForward, UnwrapsAGroupMessageOfTheRoom) {
  // The inner message and its body declare no namespace, so in the XML they inherit the forwarding
  // one.
  const std::string inherits =
      "<forwarded xmlns='urn:xmpp:forward:0'><delay xmlns='urn:xmpp:delay' "
      "stamp='2025-03-01T17:45:00Z'/><message from='room@chat.example/Romeo' "
      "to='room@chat.example' type='groupchat' id='g1'><body>Juliet!</body>"
      "<occupant-id xmlns='urn:xmpp:occupant-id:0' id='occ-r'/></message></forwarded>";
  auto unwrapped = unwrap_mention_forward(xml(mention_notification("room@chat.example", inherits)));
  ASSERT_TRUE(unwrapped.has_value());
  // Unwrapping must move the inherited namespace to the client one, or lookups of the body under
  // jabber:client would miss it. The occupant-id declares its own namespace and has to keep it.
  EXPECT_EQ(unwrapped->message.ns(), "jabber:client");
  EXPECT_EQ(unwrapped->message.child_text("body", "jabber:client"), "Juliet!");
  EXPECT_NE(unwrapped->message.child("occupant-id", "urn:xmpp:occupant-id:0"), nullptr);
  // 17:45:00 UTC on 1 March 2025 in Unix seconds.
  EXPECT_EQ(unwrapped->delay->stamp, 1740851100);

  // Also the valid message that the last two refusals reuse, so that they fail for the wrapper
  // around it and not for its content.
  const std::string no_delay =
      "<forwarded xmlns='urn:xmpp:forward:0'><message xmlns='jabber:client' "
      "from='room@chat.example/Romeo' to='room@chat.example' type='groupchat'/></forwarded>";
  auto from_full =
      unwrap_mention_forward(xml(mention_notification("room@chat.example/x", no_delay)));
  ASSERT_TRUE(from_full.has_value());  // checked against the bare part
  EXPECT_FALSE(from_full->delay.has_value());

  // Differs from the accepted message in its type alone.
  const std::string chat_type =
      "<forwarded xmlns='urn:xmpp:forward:0'><message xmlns='jabber:client' "
      "from='room@chat.example/Romeo' to='room@chat.example' type='chat'/></forwarded>";
  // The sender matches the room but the addressee does not; both have to.
  const std::string other_room =
      "<forwarded xmlns='urn:xmpp:forward:0'><message xmlns='jabber:client' "
      "from='room@chat.example/Romeo' to='other@chat.example' type='groupchat'/></forwarded>";
  EXPECT_FALSE(unwrap_mention_forward(xml(mention_notification("room@chat.example", chat_type))));
  EXPECT_FALSE(unwrap_mention_forward(xml(mention_notification("room@chat.example", other_room))));
  // The forwarded message is sound in itself, but it belongs to another room than the one that
  // sent the notification.
  EXPECT_FALSE(unwrap_mention_forward(xml(mention_notification("evil@chat.example", no_delay))));
  // Only the first mentions element is looked at.
  auto two =
      xml("<message xmlns='jabber:client' from='room@chat.example'>"
          "<mentions xmlns='urn:xmpp:mmn:0'/><mentions xmlns='urn:xmpp:mmn:0'>" +
          no_delay + "</mentions></message>");
  // The first element is empty, so the lookup of a forwarded child ends there although the second
  // one holds an acceptable message.
  EXPECT_FALSE(unwrap_mention_forward(two));
}

}  // namespace
