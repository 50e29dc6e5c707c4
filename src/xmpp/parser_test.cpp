/*
 * Checks the stream parser by feeding it XML text and comparing the events that come back with
 * expected ones. One sample stream, built up from a bare header, serves the tests of normal
 * content, of splitting and of reset, while a shared table of bad inputs runs three ways: whole,
 * cut in two at each position, and in small pieces. Further tests pin down the size and depth
 * limits right at their edges. Events are read by position, so a test asserts their number before
 * it indexes them.
 */
#include "xmpp/parser.hpp"

#include <gtest/gtest.h>

#include "xmpp/ns.hpp"

namespace {
namespace parser_test {

using xmpp::Element;
using xmpp::ElementReceived;
using xmpp::StreamClosed;
using xmpp::StreamErrorCondition;
using xmpp::StreamEvent;
using xmpp::StreamFailed;
using xmpp::StreamOpened;
using xmpp::StreamParser;

// These strings build on one another at start-up, so their order matters: kOpen must come before
// kHeader, and kHeader before kStream. The header is left unclosed, so a test can append stanzas
// to it.
const std::string kOpen =
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "from='example.com' id='s1' version='1.0' xml:lang='en'>";
const std::string kHeader = "<?xml version='1.0' encoding='UTF-8'?>" + kOpen;

// A stream as a server sends it: features, stanzas of each kind with nested namespaces,
// entities, character references, CDATA, non-ASCII text and whitespace keepalives.
const std::string kStream =
    kHeader +
    "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
    "<sm xmlns='urn:xmpp:sm:3'/></stream:features>\n"
    "<message from='romeo@example.net/orchard' to='juliet@example.com/balcony' type='chat' "
    "id='m1'><body>Wherefore art thou, R&#xF6;meo? &lt;3 &amp; caf\xC3\xA9 \xF0\x9F\x8C\xB9"
    "</body><active xmlns='http://jabber.org/protocol/chatstates'/>"
    "<x:stanza-id xmlns:x='urn:xmpp:sid:0' id='s-1' by='juliet@example.com'/></message>"
    " \n\t "
    "<presence from='nurse@example.com/x'><show>away</show><status xml:lang='en'>"
    "<![CDATA[busy <really>]]></status><c xmlns='http://jabber.org/protocol/caps' "
    "hash='sha-1' node='n' ver='v='/></presence>"
    "<iq type='get' id='p1' from='example.com'><ping xmlns='urn:xmpp:ping'/></iq>"
    "<r xmlns='urn:xmpp:sm:3'/>"
    "</stream:stream>";

// Feeds the bytes in two parts to a new parser and joins the events. The position may run from 0
// to bytes.size() inclusive, and either end makes one of the two feeds empty; a larger value makes
// substr throw.
std::vector<StreamEvent> feed_split(std::string_view bytes, std::size_t at,
                                    xmpp::ParserLimits limits = {}) {
  StreamParser parser(limits);
  auto events = parser.feed(bytes.substr(0, at));
  // If the first part already failed, this feed adds nothing, so the failure stays the last event,
  // where failure() looks for it.
  for (auto& e : parser.feed(bytes.substr(at))) events.push_back(std::move(e));
  return events;
}

// Looks at the last event only and returns null if that is not a failure. The pointer refers into
// the vector, so it must not be used after the vector is changed or destroyed.
const StreamFailed* failure(const std::vector<StreamEvent>& events) {
  return events.empty() ? nullptr : std::get_if<StreamFailed>(&events.back());
}

TEST(StreamParser, ReportsHeaderTopLevelElementsAndClose) {
  StreamParser parser;
  auto events = parser.feed(kStream);
  // Header, features, message, presence, iq, r and close make seven; the whitespace between the
  // elements adds none.
  ASSERT_EQ(events.size(), 7u);

  const auto& opened = std::get<StreamOpened>(events[0]);
  EXPECT_TRUE(opened.header.is("stream", xmpp::ns::kStream));
  EXPECT_EQ(opened.content_ns, xmpp::ns::kClient);
  EXPECT_EQ(opened.header.attr("from"), "example.com");
  EXPECT_EQ(opened.header.attr("id"), "s1");
  EXPECT_EQ(opened.header.attr("version"), "1.0");
  // The parser rewrites the XML namespace to the literal prefix "xml:", whereas attributes in
  // other namespaces get the form {uri}local.
  EXPECT_EQ(opened.header.attr("xml:lang"), "en");
  // Top-level elements are reported as events of their own and never attached to the header, which
  // therefore stays without children.
  EXPECT_TRUE(opened.header.nodes().empty());

  const auto& features = std::get<ElementReceived>(events[1]).element;
  EXPECT_TRUE(features.is("features", xmpp::ns::kStream));
  EXPECT_TRUE(features.has_child("bind", xmpp::ns::kBind));
  EXPECT_TRUE(features.has_child("sm", "urn:xmpp:sm:3"));

  const auto& message = std::get<ElementReceived>(events[2]).element;
  EXPECT_TRUE(message.is("message", xmpp::ns::kClient));
  // The character reference &#xF6; arrives as the two UTF-8 bytes C3 B6, and &lt; and &amp; as
  // plain characters. Expat may report such text in several callbacks, whose pieces must join into
  // one body.
  EXPECT_EQ(message.child_text("body", xmpp::ns::kClient),
            "Wherefore art thou, R\xC3\xB6meo? <3 & caf\xC3\xA9 \xF0\x9F\x8C\xB9");
  EXPECT_EQ(message.child("stanza-id", "urn:xmpp:sid:0")->attr("by"), "juliet@example.com");

  const auto& presence = std::get<ElementReceived>(events[3]).element;
  // The status inherits jabber:client from the stream header, and its CDATA content is text, so
  // <really> does not become an element.
  EXPECT_EQ(presence.child_text("status", xmpp::ns::kClient), "busy <really>");
  EXPECT_EQ(presence.child("c", "http://jabber.org/protocol/caps")->attr("ver"), "v=");

  EXPECT_TRUE(std::get<ElementReceived>(events[4]).element.is("iq", xmpp::ns::kClient));
  EXPECT_TRUE(std::get<ElementReceived>(events[5]).element.is("r", "urn:xmpp:sm:3"));
  EXPECT_TRUE(std::holds_alternative<StreamClosed>(events[6]));
  EXPECT_FALSE(parser.failed());
}

TEST(StreamParser, SplitAtEveryByteGivesTheSameEvents) {
  StreamParser whole;
  const auto expected = whole.feed(kStream);
  // The bound is inclusive so that an empty first feed and an empty second feed are both covered.
  // The cuts in between also fall inside tags, references and multi-byte characters, which the
  // parser must carry over to the next call.
  for (std::size_t at = 0; at <= kStream.size(); ++at) {
    ASSERT_EQ(feed_split(kStream, at), expected) << "split at byte " << at;
  }
  // One byte at a time as well.
  StreamParser bytewise;
  std::vector<StreamEvent> events;
  for (char c : kStream) {
    for (auto& e : bytewise.feed(std::string_view(&c, 1))) events.push_back(std::move(e));
  }
  EXPECT_EQ(events, expected);
}

TEST(StreamParser, DeliversEachElementAsSoonAsItIsComplete) {
  StreamParser parser;
  EXPECT_EQ(parser.feed(kHeader).size(), 1u);
  // The end tag lacks its last two characters, so the element is still open and nothing may be
  // reported.
  EXPECT_TRUE(parser.feed("<message><body>hi</body></messag").empty());
  // The ">" completes the message although the bytes after it form an unfinished tag. This relies
  // on the parser turning off expat's reparse deferral, which could otherwise hold the end tag
  // back until more input came.
  auto events = parser.feed("e><presence");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ElementReceived>(events[0]).element.name(), "message");
}

std::string repeat(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// The outermost element counts as depth 1 when it stands at the top level, so the innermost one is
// at the given depth; wrapping the result in another element adds one.
std::string nested(int depth) {
  return repeat("<a>", depth) + repeat("</a>", depth);
}

struct HostileCase {
  const char* name;
  std::string bytes;
  StreamErrorCondition condition;
};

// Each input must make the parser fail without a final flag, since feed() never tells expat that
// the input has ended. The condition is the one for the first fault met: the entity expansion case
// stops at its DOCTYPE, before an entity is expanded.
std::vector<HostileCase> hostile_cases() {
  const std::string laughs =
      "<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lol'>"
      "<!ENTITY lol2 '&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;'>"
      "<!ENTITY lol3 '&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;'>]>"
      "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>"
      "<message><body>&lol3;</body></message>";
  // In "deep nesting" the message is depth 1, so the 64th <a> would be depth 65, one past the
  // default limit. The unterminated attribute never completes a start tag, so no element callback
  // runs and only the check after each slice can stop it. The literal with \xFF is split in two
  // because the "a" that follows would otherwise be read as another hex digit.
  return {
      {"entity expansion", laughs, StreamErrorCondition::RestrictedXml},
      {"external entity",
       "<!DOCTYPE s [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>" + kOpen + "<message>&x;</message>",
       StreamErrorCondition::RestrictedXml},
      {"undeclared entity", kHeader + "<message><body>&lol;</body></message>",
       StreamErrorCondition::RestrictedXml},
      {"processing instruction", kHeader + "<?evil data?>", StreamErrorCondition::RestrictedXml},
      {"processing instruction in stanza", kHeader + "<message><?evil data?></message>",
       StreamErrorCondition::RestrictedXml},
      {"comment", kHeader + "<message><!-- hi --></message>", StreamErrorCondition::RestrictedXml},
      {"deep nesting", kHeader + "<message>" + nested(64) + "</message>",
       StreamErrorCondition::PolicyViolation},
      {"unbounded nesting", kHeader + repeat("<a>", 20000), StreamErrorCondition::PolicyViolation},
      {"oversized stanza",
       kHeader + "<message><body>" + std::string(2 * 1024 * 1024, 'x') + "</body></message>",
       StreamErrorCondition::PolicyViolation},
      {"oversized unterminated attribute",
       kHeader + "<message to='" + std::string(3 * 1024 * 1024, 'x'),
       StreamErrorCondition::PolicyViolation},
      {"invalid UTF-8: lone continuation byte", kHeader + "<message>\x80</message>",
       StreamErrorCondition::NotWellFormed},
      {"invalid UTF-8: overlong", kHeader + "<message>\xC0\xAF</message>",
       StreamErrorCondition::NotWellFormed},
      {"invalid UTF-8: surrogate", kHeader + "<message>\xED\xA0\x80</message>",
       StreamErrorCondition::NotWellFormed},
      {"invalid UTF-8: past U+10FFFF", kHeader + "<message>\xF4\x90\x80\x80</message>",
       StreamErrorCondition::NotWellFormed},
      {"invalid UTF-8: truncated sequence", kHeader + "<message>\xE2\x82</message>",
       StreamErrorCondition::NotWellFormed},
      {"invalid UTF-8 in a name",
       kHeader + "<mess\xFF"
                 "age/>",
       StreamErrorCondition::NotWellFormed},
      {"invalid UTF-8 in an attribute", kHeader + "<message to='\xFE'/>",
       StreamErrorCondition::NotWellFormed},
      {"not an XML character", kHeader + "<message>\x01</message>",
       StreamErrorCondition::NotWellFormed},
      {"mismatched end tag", kHeader + "<message></presence>", StreamErrorCondition::NotWellFormed},
      {"garbage", "GET / HTTP/1.1\r\n\r\n", StreamErrorCondition::NotWellFormed},
      {"duplicate attribute", kHeader + "<message a='1' a='2'/>",
       StreamErrorCondition::NotWellFormed},
      {"unbound prefix", kHeader + "<foo:message/>", StreamErrorCondition::BadNamespacePrefix},
      {"other encoding", "<?xml version='1.0' encoding='ISO-8859-1'?>" + kOpen,
       StreamErrorCondition::UnsupportedEncoding},
      {"wrong stream namespace", "<stream:stream xmlns:stream='urn:wrong'>",
       StreamErrorCondition::InvalidNamespace},
      {"wrong root element", "<stream:river xmlns:stream='http://etherx.jabber.org/streams'>",
       StreamErrorCondition::BadFormat},
      {"text between stanzas", kHeader + "<r xmlns='urn:xmpp:sm:3'/>junk",
       StreamErrorCondition::BadFormat},
      {"data after the stream", kHeader + "</stream:stream><message/>",
       StreamErrorCondition::NotWellFormed},
  };
}

TEST(StreamParser, HostileInputEndsInACleanStreamError) {
  for (const auto& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    StreamParser parser;
    auto events = parser.feed(c.bytes);
    const StreamFailed* failed = failure(events);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->condition, c.condition) << failed->reason;
    EXPECT_FALSE(failed->reason.empty());
    EXPECT_TRUE(parser.failed());
    // A failed parser takes nothing more.
    EXPECT_TRUE(parser.feed("<message/>").empty());
    // Only one failure, and nothing after it.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& e) { return std::holds_alternative<StreamFailed>(e); }),
              1);
  }
}

// The condition must not depend on where the input is cut, even when the cut falls within the
// faulty part itself.
TEST(StreamParser, HostileInputFailsAtEverySplit) {
  for (const auto& c : hostile_cases()) {
    // Each split parses the input again, so the work grows with the square of its size.
    if (c.bytes.size() > 4096) continue;  // the large cases are fed in slices below
    SCOPED_TRACE(c.name);
    for (std::size_t at = 0; at <= c.bytes.size(); ++at) {
      auto events = feed_split(c.bytes, at);
      const StreamFailed* failed = failure(events);
      ASSERT_NE(failed, nullptr) << "split at " << at;
      ASSERT_EQ(failed->condition, c.condition) << "split at " << at << ": " << failed->reason;
    }
  }
}

TEST(StreamParser, LargeHostileInputFailsEarlyWhenFedInPieces) {
  for (const auto& c : hostile_cases()) {
    if (c.bytes.size() <= 4096) continue;
    SCOPED_TRACE(c.name);
    StreamParser parser;
    std::size_t fed = 0;
    std::vector<StreamEvent> events;
    // Stopping at the first failure matters because events is overwritten on each round and a
    // further feed would return an empty list. Both oversized inputs stop at the 257th piece: 256
    // pieces are exactly 1 MiB including the header, so the element itself is still below the
    // limit.
    while (fed < c.bytes.size() && !parser.failed()) {
      std::string_view piece = std::string_view(c.bytes).substr(fed, 4096);
      fed += piece.size();
      events = parser.feed(piece);
    }
    ASSERT_NE(failure(events), nullptr);
    EXPECT_EQ(failure(events)->condition, c.condition);
    // Refused once the element passes the limit, long before the end of the input.
    EXPECT_LT(fed, 1024 * 1024 + 64 * 1024 + kHeader.size() + 4096);
  }
}

TEST(StreamParser, SizeLimitIsExactAndSettable) {
  // The tags take 15 and 17 bytes, which with 976 of text makes 1008.
  const std::string stanza = "<message><body>" + std::string(976, 'x') + "</body></message>";
  ASSERT_EQ(stanza.size(), 1008u);
  // A size equal to the limit passes and one byte more fails. When the whole stanza arrives in one
  // slice, the check at its end tag has to catch the excess, because the count starts again from
  // there.
  for (auto [limit, ok] : {std::pair{1008u, true}, {1007u, false}}) {
    // The cuts fall before the header, inside the message start tag and after the last byte.
    for (std::size_t at : {std::size_t{0}, kHeader.size() + 5, kHeader.size() + stanza.size()}) {
      auto events = feed_split(kHeader + stanza, at, {.max_stanza_bytes = limit});
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(std::holds_alternative<ElementReceived>(events[1]), ok) << limit << " " << at;
    }
  }

  // The limit changes between stanzas, as when the server announces one.
  StreamParser parser;
  ASSERT_EQ(parser.feed(kHeader + stanza).size(), 2u);
  parser.set_max_stanza_bytes(1000);
  EXPECT_EQ(parser.limits().max_stanza_bytes, 1000u);
  // The same 1008 bytes that passed under the default limit now exceed 1000.
  auto events = parser.feed(stanza);
  ASSERT_NE(failure(events), nullptr);
  EXPECT_EQ(failure(events)->condition, StreamErrorCondition::PolicyViolation);
}

TEST(StreamParser, DepthLimitCountsFromTheTopLevelElement) {
  // Here the outermost <a> is itself the top-level element, so 64 levels are accepted and the 65th
  // is refused.
  for (auto [depth, ok] : {std::pair{64, true}, {65, false}}) {
    StreamParser parser;
    auto events = parser.feed(kHeader + nested(depth));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::holds_alternative<ElementReceived>(events[1]), ok) << depth;
  }
  StreamParser shallow({.max_depth = 2});
  // <body/> is at depth 2 and passes, while <y/> is at depth 3. The first message is still
  // delivered before the failure.
  auto events = shallow.feed(kHeader + "<message><body/></message><message><x><y/></x></message>");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ElementReceived>(events[1]));
  EXPECT_TRUE(std::holds_alternative<StreamFailed>(events[2]));
}

TEST(StreamParser, KeepalivesDoNotCountAgainstTheSizeLimit) {
  StreamParser parser({.max_stanza_bytes = 100});
  parser.feed(kHeader);
  // This sends 3200 bytes against a limit of 100. It passes because each run of whitespace moves
  // the point from which the size is counted.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(parser.feed(std::string(64, ' ')).empty());
  auto events = parser.feed("\n<message><body>still fine</body></message>");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ElementReceived>(events[0]));
}

TEST(StreamParser, ResetStartsANewStream) {
  StreamParser parser;
  auto first = parser.feed(kHeader +
                           "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
                           "</stream:features><proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
  ASSERT_EQ(first.size(), 3u);
  // The first stream is still open here. Reset has to forget that, or the next header would be
  // taken for an ordinary element, and it has to restart the byte counts together with expat's
  // own.
  parser.reset();
  auto second = parser.feed(kStream);
  StreamParser fresh;
  EXPECT_EQ(second, fresh.feed(kStream));

  // A failed parser is usable again after a reset.
  parser.reset();
  // The mismatched tag leaves <a> on the stack of open elements, so the reset must also clear that
  // for the next stream to give its seven events.
  ASSERT_NE(failure(parser.feed(kHeader + "<a></b>")), nullptr);
  parser.reset();
  EXPECT_FALSE(parser.failed());
  EXPECT_EQ(parser.feed(kStream).size(), 7u);
}

TEST(StreamParser, StreamWithoutContentNamespace) {
  StreamParser parser;
  // Only the stream prefix is declared, so the unprefixed message is in no namespace; the parser
  // accepts this and reports both namespaces as empty.
  auto events = parser.feed(
      "<stream:stream xmlns:stream='http://etherx.jabber.org/streams'>"
      "<message/>");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<StreamOpened>(events[0]).content_ns, "");
  EXPECT_EQ(std::get<ElementReceived>(events[1]).element.ns(), "");
}

}  // namespace parser_test
}  // namespace
