/*
 * Checks the stanza helpers against literal XML: reading kinds, types, addresses and texts,
 * building stanzas and replies, and parsing and writing both sorts of error. Most inputs go
 * through the local parse helper, and results are compared as enum values or as exact serialized
 * text. The exact strings also pin the order of attributes and children. Several tests write a
 * value and read it back, so that readers and writers are held to the same rules.
 */
#include "xmpp/stanza.hpp"

#include <gtest/gtest.h>

namespace {
namespace stanza_test {

using namespace xmpp;

// A malformed literal is reported as a test failure, and the empty Element returned then lets the
// test run on. The message is built only when the expectation fails, so error() is not called on a
// good result.
Element parse(std::string_view xml) {
  auto e = Element::parse(xml);
  EXPECT_TRUE(e.has_value()) << e.error().to_string();
  return e.value_or(Element());
}

TEST(Stanza, StreamXmlLeavesOutTheStreamNamespace) {
  // The body shares the stream's namespace and needs no xmlns. The x element declares its own, and
  // its child y inherits that.
  EXPECT_EQ(stream_xml(parse("<message xmlns='jabber:client' to='a@b'><body>hi</body>"
                             "<x xmlns='urn:x'><y/></x></message>")),
            "<message to=\"a@b\"><body>hi</body><x xmlns=\"urn:x\"><y/></x></message>");
  EXPECT_EQ(stream_xml(parse("<message xmlns='jabber:server'/>")),
            "<message xmlns=\"jabber:server\"/>");
}

TEST(Stanza, KindsAndTypes) {
  EXPECT_EQ(stanza_kind(parse("<message xmlns='jabber:client'/>")), StanzaKind::Message);
  EXPECT_EQ(stanza_kind(parse("<presence xmlns='jabber:server'/>")), StanzaKind::Presence);
  EXPECT_EQ(stanza_kind(parse("<iq xmlns='jabber:client'/>")), StanzaKind::Iq);
  // The name alone is not enough: a message in a foreign namespace is no stanza, and neither is
  // the r element of stream management.
  EXPECT_EQ(stanza_kind(parse("<message xmlns='urn:xmpp:forward:0'/>")), std::nullopt);
  EXPECT_EQ(stanza_kind(parse("<r xmlns='urn:xmpp:sm:3'/>")), std::nullopt);

  // Takes an optional so that a missing attribute can be tested apart from an unknown word.
  auto typed = [](std::string_view name, std::optional<std::string> type) {
    Element e{std::string(name), std::string(ns::kClient)};
    if (type) e.set_attr("type", *type);
    return e;
  };
  // Each row gives one wire value and what the three readers make of it. An unknown word falls
  // back to Normal for a message, but gives nothing for a presence or an IQ.
  struct {
    std::optional<std::string> wire;
    MessageType message;
    std::optional<PresenceType> presence;
    std::optional<IqType> iq;
  } const cases[] = {
      {std::nullopt, MessageType::Normal, PresenceType::Available, std::nullopt},
      {"chat", MessageType::Chat, std::nullopt, std::nullopt},
      {"groupchat", MessageType::Groupchat, std::nullopt, std::nullopt},
      {"headline", MessageType::Headline, std::nullopt, std::nullopt},
      {"error", MessageType::Error, PresenceType::Error, IqType::Error},
      {"unavailable", MessageType::Normal, PresenceType::Unavailable, std::nullopt},
      {"subscribe", MessageType::Normal, PresenceType::Subscribe, std::nullopt},
      {"unsubscribed", MessageType::Normal, PresenceType::Unsubscribed, std::nullopt},
      {"probe", MessageType::Normal, PresenceType::Probe, std::nullopt},
      {"available", MessageType::Normal, std::nullopt, std::nullopt},  // no wire value
      {"get", MessageType::Normal, std::nullopt, IqType::Get},
      {"result", MessageType::Normal, std::nullopt, IqType::Result},
      {"Chat", MessageType::Normal, std::nullopt, std::nullopt},  // case matters
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since the expectations below are the same for every row.
    SCOPED_TRACE(c.wire.value_or("(absent)"));
    EXPECT_EQ(message_type(typed("message", c.wire)), c.message);
    EXPECT_EQ(presence_type(typed("presence", c.wire)), c.presence);
    EXPECT_EQ(iq_type(typed("iq", c.wire)), c.iq);
  }
}

TEST(Stanza, AddressesAreJids) {
  auto m =
      parse("<message xmlns='jabber:client' from='Romeo@Example.net/Orchard' to='bad@@example'/>");
  auto from = stanza_from(m);
  // The first check says that reading did not fail, the second that an address was there.
  ASSERT_TRUE(from.has_value());
  ASSERT_TRUE(from->has_value());
  // Parsing normalizes the address: the parts before the slash are lowercased, while the resource
  // keeps its capital letter.
  EXPECT_EQ((*from)->str(), "romeo@example.net/Orchard");
  auto to = stanza_to(m);
  ASSERT_FALSE(to.has_value());
  // The message is the context added by the address reader, which names the attribute at fault.
  EXPECT_EQ(to.error().message(), "stanza 'to' address");
  auto none = stanza_to(parse("<message xmlns='jabber:client'/>"));
  // A missing attribute is a success that holds nothing, unlike the invalid address above.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(Stanza, BuildersWriteTheWireForms) {
  // The builder sets the type first, so a "to" added afterwards follows it in the output.
  EXPECT_EQ(make_message(MessageType::Chat).set_attr("to", "a@b").to_string(),
            "<message xmlns=\"jabber:client\" type=\"chat\" to=\"a@b\"/>");
  EXPECT_EQ(make_presence(PresenceType::Available).to_string(),
            "<presence xmlns=\"jabber:client\"/>");
  EXPECT_EQ(make_presence(PresenceType::Unsubscribed).to_string(),
            "<presence xmlns=\"jabber:client\" type=\"unsubscribed\"/>");
  EXPECT_EQ(make_iq(IqType::Get, "q1").to_string(),
            "<iq xmlns=\"jabber:client\" type=\"get\" id=\"q1\"/>");
  // Available is the special case in this round trip: it is written as no attribute and must be
  // read back from that absence.
  for (auto t : {PresenceType::Available, PresenceType::Probe, PresenceType::Subscribed}) {
    EXPECT_EQ(presence_type(make_presence(t)), t);
  }
}

TEST(Stanza, PresenceShowAndPriority) {
  // The rows include both sides of the range: -128 is the lowest priority accepted, and 128 is one
  // above the highest and so gives 0. The leading space in " 1" also makes the number invalid.
  struct {
    const char* xml;
    std::optional<PresenceShow> show;
    std::int8_t priority;
  } const cases[] = {
      {"<presence xmlns='jabber:client'/>", std::nullopt, 0},
      {"<presence xmlns='jabber:client'><show>dnd</show><priority>5</priority></presence>",
       PresenceShow::Dnd, 5},
      {"<presence xmlns='jabber:client'><show>xa</show><priority>-128</priority></presence>",
       PresenceShow::Xa, -128},
      {"<presence xmlns='jabber:client'><show>busy</show><priority>128</priority></presence>",
       std::nullopt, 0},
      {"<presence xmlns='jabber:client'><priority> 1</priority></presence>", std::nullopt, 0},
      // show and priority in another namespace are not the stanza's
      {"<presence xmlns='jabber:client'><show xmlns='urn:x'>away</show></presence>", std::nullopt,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    auto p = parse(c.xml);
    EXPECT_EQ(presence_show(p), c.show);
    EXPECT_EQ(presence_priority(p), c.priority);
  }
}

TEST(Stanza, TextsByLanguage) {
  // The message's own xml:lang='en' must not reach the body without a language. The second French
  // body and the one in urn:other must not show up either.
  auto m = parse(
      "<message xmlns='jabber:client' xml:lang='en'><body xml:lang='fr'>Bonjour</body>"
      "<body>Hello</body><body xml:lang='de'>Hallo</body><body xml:lang='fr'>Salut</body>"
      "<body xmlns='urn:other'>Other</body><subject>S</subject></message>");
  auto bodies = texts_by_lang(m, "body", ns::kClient);
  // Five bodies give three entries: one without a language, one German and one French.
  ASSERT_EQ(bodies.size(), 3u);
  auto it = bodies.begin();
  EXPECT_EQ(it->first, "");  // no language sorts first
  EXPECT_EQ(it->second, "Hello");
  EXPECT_EQ(bodies.at("de"), "Hallo");
  EXPECT_EQ(bodies.at("fr"), "Bonjour");  // the first of a language wins
  EXPECT_EQ(texts_by_lang(m, "subject", ns::kClient).size(), 1u);
  EXPECT_TRUE(texts_by_lang(m, "status", ns::kClient).empty());
}

TEST(StanzaError, ParsesEveryPart) {
  // The query beside the error must not disturb the search for the error child. Inside the error,
  // the English text precedes the default one to show that document order does not matter.
  auto iq = parse(
      "<iq xmlns='jabber:client' type='error' id='r1' from='room@muc.example'>"
      "<query xmlns='jabber:iq:register'/>"
      "<error type='wait' by='muc.example'>"
      "<resource-constraint xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
      "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas' xml:lang='en'>Too busy</text>"
      "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>Default</text>"
      "<too-many xmlns='urn:example:app'/></error></iq>");
  auto error = StanzaError::of(iq);
  ASSERT_TRUE(error.has_value()) << error.error().to_string();
  EXPECT_EQ(error->type, ErrorType::Wait);
  EXPECT_EQ(error->condition, StanzaErrorCondition::ResourceConstraint);
  // The map sorts by language, so the expected value lists the default text first although it came
  // second.
  EXPECT_EQ(error->texts, (LangTexts{{"", "Default"}, {"en", "Too busy"}}));
  EXPECT_EQ(error->by, "muc.example");
  ASSERT_TRUE(error->app_condition.has_value());
  EXPECT_TRUE(error->app_condition->is("too-many", "urn:example:app"));
  EXPECT_TRUE(error->new_address.empty());

  // What is written reads back the same.
  auto again = StanzaError::parse(error->to_element());
  ASSERT_TRUE(again.has_value());
  // The comparison covers every member, including the texts, the "by" value and the application
  // element.
  EXPECT_EQ(*again, *error);

  auto gone = StanzaError::parse(
      parse("<error xmlns='jabber:client' type='cancel'><gone "
            "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>xmpp:new@example.com</gone></error>"));
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->condition, StanzaErrorCondition::Gone);
  EXPECT_EQ(gone->new_address, "xmpp:new@example.com");
  // The address is written back as the text of the gone element, from where it was read.
  EXPECT_EQ(gone->to_element().to_string(),
            "<error xmlns=\"jabber:client\" type=\"cancel\"><gone "
            "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\">xmpp:new@example.com</gone></error>");
}

TEST(StanzaError, RefusesMalformedErrors) {
  // The rows follow the order of the checks: no error child, no type, an unknown type, only a
  // text, and an unknown condition. In the last row bad-request inherits jabber:client, so it is
  // not seen as a defined condition.
  struct {
    const char* xml;
    const char* message;
  } const cases[] = {
      {"<presence xmlns='jabber:client' type='error'/>", "stanza has no error element"},
      {"<m xmlns='jabber:client'><error><bad-request "
       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></m>",
       "stanza error has no type"},
      {"<m xmlns='jabber:client'><error type='later'><bad-request "
       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></m>",
       "unknown stanza error type: later"},
      {"<m xmlns='jabber:client'><error type='cancel'><text "
       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>t</text></error></m>",
       "stanza error has no defined condition"},
      {"<m xmlns='jabber:client'><error type='cancel'><bad-mood "
       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></m>",
       "unknown stanza error condition: bad-mood"},
      {"<m xmlns='jabber:client'><error type='cancel'><bad-request/></error></m>",
       "stanza error has no defined condition"},
  };
  for (const auto& c : cases) {
    auto error = StanzaError::of(parse(c.xml));
    ASSERT_FALSE(error.has_value()) << c.xml;
    // Compares the exact text, so that a row cannot pass by failing at a different check than the
    // one it is meant for.
    EXPECT_EQ(error.error().message(), c.message);
  }
}

TEST(StanzaError, ConditionNamesFollowTheWire) {
  // The first and last words of both condition tables are checked, because a word missing in
  // between would shift the last one.
  EXPECT_EQ(condition_name(StanzaErrorCondition::BadRequest), "bad-request");
  EXPECT_EQ(condition_name(StanzaErrorCondition::UnexpectedRequest), "unexpected-request");
  EXPECT_EQ(condition_name(StreamErrorCondition::BadFormat), "bad-format");
  EXPECT_EQ(condition_name(StreamErrorCondition::UnsupportedVersion), "unsupported-version");
  EXPECT_EQ(type_name(ErrorType::Continue), "continue");
}

TEST(Stanza, RepliesGoBackToTheSender) {
  auto request = parse(
      "<iq xmlns='jabber:client' type='get' id='v1' from='peer@example.com/x' "
      "to='me@example.com/phone'><query xmlns='jabber:iq:version'/></iq>");
  // The result is empty: the query is not copied, and the request's "to" does not come back as a
  // "from".
  EXPECT_EQ(make_iq_result(request).to_string(),
            "<iq xmlns=\"jabber:client\" type=\"result\" id=\"v1\" to=\"peer@example.com/x\"/>");

  // Members not named here keep their defaults, so neither a "by" attribute nor an application
  // element is written.
  StanzaError error{.type = ErrorType::Cancel,
                    .condition = StanzaErrorCondition::ServiceUnavailable,
                    .texts = {{"en", "Requested feature is not supported"}}};
  // The error element shows no xmlns because it shares the namespace of the iq around it. The
  // condition comes before the text.
  EXPECT_EQ(make_error_reply(request, error).to_string(),
            "<iq xmlns=\"jabber:client\" type=\"error\" id=\"v1\" to=\"peer@example.com/x\">"
            "<error type=\"cancel\"><service-unavailable "
            "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/><text "
            "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\" xml:lang=\"en\">Requested feature is "
            "not supported</text></error></iq>");

  // A request without sender or id gives a reply without them; the kind is kept.
  auto reply = make_error_reply(parse("<message xmlns='jabber:server'/>"), error);
  EXPECT_TRUE(reply.is("message", ns::kServer));
  EXPECT_EQ(reply.attr("to"), std::nullopt);
  EXPECT_EQ(reply.attr("id"), std::nullopt);
  // The error was written in jabber:server to match its stanza. The namespace is not stored in
  // StanzaError, so the value read back still equals the original.
  EXPECT_EQ(StanzaError::of(reply).value(), error);
}

TEST(StreamError, ParsesAndWrites) {
  // The prefix is only a spelling: the parser looks at the local name error and the namespace
  // bound to the prefix.
  auto error = StreamError::parse(
      parse("<stream:error xmlns:stream='http://etherx.jabber.org/streams'>"
            "<see-other-host xmlns='urn:ietf:params:xml:ns:xmpp-streams'>[2001:db8::1]:5222"
            "</see-other-host><text xmlns='urn:ietf:params:xml:ns:xmpp-streams' "
            "xml:lang='en'>Moved</text></stream:error>"));
  ASSERT_TRUE(error.has_value()) << error.error().to_string();
  EXPECT_EQ(error->condition, StreamErrorCondition::SeeOtherHost);
  // The host is kept as written, with the IPv6 brackets and the port; it is not split here.
  EXPECT_EQ(error->other_host, "[2001:db8::1]:5222");
  EXPECT_EQ(error->texts.at("en"), "Moved");
  EXPECT_EQ(StreamError::parse(error->to_element()).value(), *error);

  StreamError policy{.condition = StreamErrorCondition::PolicyViolation};
  // The streams namespace is not the one stream_xml leaves out, so it appears as an xmlns, without
  // the stream prefix.
  EXPECT_EQ(stream_xml(policy.to_element()),
            "<error xmlns=\"http://etherx.jabber.org/streams\"><policy-violation "
            "xmlns=\"urn:ietf:params:xml:ns:xmpp-streams\"/></error>");

  // The right name in the wrong namespace is refused.
  EXPECT_FALSE(StreamError::parse(parse("<error xmlns='jabber:client'/>")).has_value());
  // Here the element itself is right, but x is not a condition in the table, so the parse still
  // fails.
  EXPECT_FALSE(StreamError::parse(parse("<error xmlns='http://etherx.jabber.org/streams'><x "
                                        "xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></error>"))
                   .has_value());
}

}  // namespace stanza_test
}  // namespace
