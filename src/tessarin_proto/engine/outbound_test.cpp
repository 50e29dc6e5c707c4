/*
 * Pins the exact XML that the outbound builders produce, along with the mention search and
 * attribute escaping they rely on. In the table tests a row holds a built stanza or a command,
 * wire() turns the result into text, and the text is compared whole, so a change in element order
 * or attribute order fails as well. The settings for typing notifications and attention are shared
 * state that the builders read while building, so a test that depends on one sets it before it
 * builds anything. Ids taken from the clock are read back from the stanza and spliced into the
 * expected text.
 */
#include "tessarin_proto/engine/outbound.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessarin_core/settings.hpp"
#include "tessarin_proto/engine/inbound/iq.hpp"
#include "tessarin_proto/env_test_support.hpp"
#include "tessarin_proto/muc_continuation.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0115_caps.hpp"

namespace {

using namespace tessarin_proto::engine::outbound;
using tessarin_core::controller::LocalMessageId;
using tessarin_core::controller::MentionSpec;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::SendMessageCommand;
namespace models = tessarin_core::models;

// The stanza as written into a stream, or "none".
std::string wire(const std::optional<xmpp::Element>& stanza) {
  // "none" can never equal a written stanza, so refused input and built stanzas fit into the same
  // expected column.
  return stanza ? xmpp::stream_xml(*stanza) : "none";
}

// The local id is fixed at "m1", which the expected strings repeat as stanza id and origin id.
// Further fields, such as reply or language, are set by the tests on the returned command.
SendMessageCommand command(std::string_view chat, OutgoingMessageContent content,
                           bool group = false) {
  return SendMessageCommand{.chat_id = models::ChatId::from_str(chat).value(),
                            .local_id = LocalMessageId::from_string("m1").value(),
                            .content = std::move(content),
                            .is_group = group};
}

OutgoingMessageContent text(std::string t) {
  return {OutgoingMessageContent::Text{.text = std::move(t)}};
}

// Holds the "m1" of command(); the two have to change together.
constexpr std::string_view kOrigin = R"(<origin-id xmlns="urn:xmpp:sid:0" id="m1"/>)";
constexpr std::string_view kMarkable = R"(<markable xmlns="urn:xmpp:chat-markers:0"/>)";
// Expected in messages with `group` false; the rows for group messages leave it out.
constexpr std::string_view kRequest = R"(<request xmlns="urn:xmpp:receipts"/>)";
// Expected while typing notifications are switched on, so tests that use it must set that first.
constexpr std::string_view kActive = R"(<active xmlns="http://jabber.org/protocol/chatstates"/>)";

// Adjacent literals are joined by the compiler, but the constants above are string_views and need
// joining at run time.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// GoogleTest creates a new fixture object for each test, so `isolated_` is set up before a test
// body runs and torn down after it.
class OutboundTest : public ::testing::Test {
 protected:
  tessarin_proto::test_support::Isolated isolated_;
};

// Commands that need more than the defaults are prepared first, then the table pairs each command
// with its full expected XML. The children keep one order throughout: bodies, origin id, the
// payloads of the content, markers and receipts, chat state, then stamp and link metadata.
TEST_F(OutboundTest, ChatMessagesInTheirFixedForm) {
  // The expected strings contain the active state, which is missing when this is off.
  tessarin_core::settings::set_send_typing_notifications(true);
  struct Case {
    std::string_view name;
    SendMessageCommand command;
    std::string xml;
  };
  // The CRLF counts as one line break and the final newline adds no empty quoted line, so the body
  // is "> a", "> b" and "ok" on three lines. The fallback covers the quote with its line breaks: 3
  // + 1 + 3 + 1 = 8, hence 0 to 8. An escaped angle bracket counts as one character, since
  // positions refer to the text and not to the XML.
  auto reply = command("romeo@example.net", text("ok"));
  reply.reply = {
      .id = "r1", .text = "a\r\nb\n", .sender = "Romeo", .participant = "romeo@example.net/phone"};
  // A quote of nothing but white space adds no quoted line and no fallback, yet the reply element
  // remains, as the target id is known. With no participant it has no `to`.
  auto blank_quote = command("romeo@example.net", text("ok"));
  blank_quote.reply = {.id = "r1", .text = " \n\t"};
  // The reverse case: without a target id the quoted text is dropped too, and an ordinary message
  // results.
  auto no_target = command("romeo@example.net", text("ok"));
  no_target.reply = {.text = "quoted"};
  // "en-US" is cut to "en", on the body and on the fallback alike. The body "geo:52.5,13" has 11
  // characters, so the fallback runs from 0 to 11. The longitude 13.0 is written as "13".
  auto lang = command("coven@chat.example", text("hi"), true);
  lang.lang = "en-US";
  lang.content = {
      OutgoingMessageContent::Location{.latitude = 52.5, .longitude = 13.0, .text = "geo:52.5,13"}};
  // "de-AT" and "DE" both become "de", and one message must not hold two bodies in the same
  // language. The later entry supplies the body, "servus", while the langtrans payload lists both
  // translations. An empty source language or engine leaves its attribute out.
  auto translated = command("romeo@example.net", text("hola"));
  translated.lang = "es";
  translated.translations = {{"de-AT", "hallo", "es", "", false}, {"DE", "servus", "", "e", true}};
  // The command has no language of its own, and the one translation is into "es" from "es_MX",
  // which is cut to "es" as well. The expected message has a single body, the translated one; the
  // plain "hola" is gone.
  auto replaced = command("romeo@example.net", text("hola"));
  replaced.translations = {{"ES", "¡hola!", "es_MX", "", false}};
  // The timestamp lies 63900 seconds past midnight UTC, that is 17 hours and 45 minutes, which the
  // stamp shows as 17:45:00Z. The URL loses its surrounding blanks, and the description, a single
  // blank, is not written.
  auto extras = command("romeo@example.net", text("see"));
  extras.attach_to = "pic1";
  extras.timestamp = 1740851100;
  extras.link_metadata = models::LinkMetadata{" https://a.example/ ", "Title", " ", std::nullopt};
  // The body is the 22 characters of the address as a URI, and the fallback spans 0 to 22, so a
  // client that understands the roster item can hide it.
  auto share = command(
      "romeo@example.net",
      {OutgoingMessageContent::RosterShare{.jid = xmpp::BareJid::parse("nurse@example.com").value(),
                                           .name = "Nurse",
                                           .text = "xmpp:nurse@example.com"}});
  // `session_id` becomes the id of the live-location element. The expiry is the same second as the
  // timestamp of `extras`, but here it is written with the offset +00:00 where the delay stamp
  // ends in Z.
  auto live =
      command("romeo@example.net", {OutgoingMessageContent::LiveLocation{.latitude = 1.5,
                                                                         .longitude = -0.25,
                                                                         .expires_at = 1740851100,
                                                                         .text = "here",
                                                                         .session_id = "s1"}});
  // The first three rows show what the kind of chat changes. A group message has no receipt
  // request; a message with `group` false to an address with a nick keeps the request and also
  // gains the muc#user element. The last two rows are refused: a media kind and an empty text give
  // no stanza.
  const Case cases[] = {
      {"one-to-one", command("romeo@example.net", text("hi")),
       cat({R"(<message type="chat" to="romeo@example.net" id="m1"><body>hi</body>)", kOrigin,
            kMarkable, kRequest, kActive, "</message>"})},
      {"group", command("coven@chat.example", text("hi"), true),
       cat({R"(<message type="groupchat" to="coven@chat.example" id="m1"><body>hi</body>)", kOrigin,
            kMarkable, kActive, "</message>"})},
      {"private message in a room", command("coven@chat.example/hecate", text("hi")),
       cat({R"(<message type="chat" to="coven@chat.example/hecate" id="m1"><body>hi</body>)",
            kOrigin, kMarkable, kRequest, R"(<x xmlns="http://jabber.org/protocol/muc#user"/>)",
            kActive, "</message>"})},
      {"reply with a CRLF quote", reply,
       cat({R"(<message type="chat" to="romeo@example.net" id="m1"><body>&gt; a)", "\n", "&gt; b",
            "\n", "ok</body>", kOrigin,
            R"(<reply xmlns="urn:xmpp:reply:0" id="r1" to="romeo@example.net/phone"/>)",
            R"(<fallback xmlns="urn:xmpp:fallback:0" for="urn:xmpp:reply:0"><body start="0" end="8"/></fallback>)",
            kMarkable, kRequest, kActive, "</message>"})},
      {"reply to a blank quote", blank_quote,
       cat({R"(<message type="chat" to="romeo@example.net" id="m1"><body>ok</body>)", kOrigin,
            R"(<reply xmlns="urn:xmpp:reply:0" id="r1"/>)", kMarkable, kRequest, kActive,
            "</message>"})},
      {"quote without a reply target", no_target,
       cat({R"(<message type="chat" to="romeo@example.net" id="m1"><body>ok</body>)", kOrigin,
            kMarkable, kRequest, kActive, "</message>"})},
      {"location with a language", lang,
       cat({R"(<message type="groupchat" to="coven@chat.example" id="m1"><body xml:lang="en">geo:52.5,13</body>)",
            kOrigin,
            R"(<geoloc xmlns="http://jabber.org/protocol/geoloc"><lat>52.5</lat><lon>13</lon></geoloc>)",
            R"(<fallback xmlns="urn:xmpp:fallback:0" for="http://jabber.org/protocol/geoloc"><body xml:lang="en" start="0" end="11"/></fallback>)",
            kMarkable, kActive, "</message>"})},
      {"two translations into one language", translated,
       cat({R"(<message type="chat" to="romeo@example.net" id="m1"><body xml:lang="de">servus</body><body xml:lang="es">hola</body>)",
            kOrigin,
            R"(<x xmlns="urn:xmpp:langtrans"><translation destination_lang="de" source_lang="es"/>)",
            R"(<translation destination_lang="de" engine="e" reviewed="true"/></x>)", kMarkable,
            kRequest, kActive, "</message>"})},
      {"a translation replaces the untranslated body", replaced,
       cat({R"(<message type="chat" to="romeo@example.net" id="m1"><body xml:lang="es">¡hola!</body>)",
            kOrigin,
            R"(<x xmlns="urn:xmpp:langtrans"><translation destination_lang="es" source_lang="es"/></x>)",
            kMarkable, kRequest, kActive, "</message>"})},
      {"attach, stamp and link metadata", extras,
       cat({R"(<message type="chat" to="romeo@example.net" id="m1"><body>see</body>)", kOrigin,
            R"(<attach-to xmlns="urn:xmpp:message-attaching:1" id="pic1"/>)", kMarkable, kRequest,
            kActive, R"(<delay xmlns="urn:xmpp:delay" stamp="2025-03-01T17:45:00Z"/>)",
            R"(<Description xmlns="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns:ns0="http://www.w3.org/1999/02/22-rdf-syntax-ns#" ns0:about="https://a.example/">)",
            R"(<title xmlns="https://ogp.me/ns#">Title</title></Description>)", "</message>"})},
      {"roster share", share,
       cat({R"(<message type="chat" to="romeo@example.net" id="m1"><body>xmpp:nurse@example.com</body>)",
            kOrigin,
            R"(<x xmlns="http://jabber.org/protocol/rosterx"><item action="add" jid="nurse@example.com" name="Nurse"/></x>)",
            R"(<fallback xmlns="urn:xmpp:fallback:0" for="http://jabber.org/protocol/rosterx"><body start="0" end="22"/></fallback>)",
            kMarkable, kRequest, kActive, "</message>"})},
      {"live location", live,
       cat({R"(<message type="chat" to="romeo@example.net" id="m1"><body>here</body>)", kOrigin,
            R"(<geoloc xmlns="http://jabber.org/protocol/geoloc"><lat>1.5</lat><lon>-0.25</lon></geoloc>)",
            R"(<fallback xmlns="urn:xmpp:fallback:0" for="http://jabber.org/protocol/geoloc"><body start="0" end="13"/></fallback>)",
            R"(<live-location xmlns="urn:xmpp:live-location:0" id="s1" expires="2025-03-01T17:45:00+00:00"/>)",
            kMarkable, kRequest, kActive, "</message>"})},
      {"media kind", command("romeo@example.net", {OutgoingMessageContent::Image{}}), "none"},
      {"empty text", command("romeo@example.net", text("")), "none"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so one run reports all failing rows, and the
    // row name tells them apart.
    EXPECT_EQ(wire(build_send_message(c.command, "juliet@example.com", {})), c.xml) << c.name;
  }
}

// Covers both message types, since the active state is otherwise written for one-to-one and group
// messages alike.
TEST_F(OutboundTest, TypingNotificationsOffWriteNoChatState) {
  tessarin_core::settings::set_send_typing_notifications(false);
  for (bool group : {false, true}) {
    auto built = build_send_message(command("coven@chat.example", text("hi"), group), "", {});
    // Must stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(built);
    EXPECT_FALSE(built->has_child("active", "http://jabber.org/protocol/chatstates"));
  }
}

// Positions count Unicode characters. In the body the emoji is 0, "é" is 2, "hi" starts at 4, "@"
// is 7 and "bob" covers 8 to 11. Counting bytes would give 12 as the start and counting UTF-16
// units 9, so the emoji exposes either mistake.
TEST_F(OutboundTest, GroupMentionsWithAstralPositions) {
  tessarin_core::settings::set_send_typing_notifications(false);
  auto c = command("coven@chat.example", text("😀 é hi @bob, bob"), true);
  const auto bob = xmpp::BareJid::parse("bob@example.com").value();
  // The five entries give seven elements. The group gives one mention without a reference. Of the
  // individuals, the first is named by occupant id; the second has an empty one and falls back to
  // the JID; the third has neither and is skipped; the fourth is written without a span, because
  // "Bob" does not match "bob". Those with a JID get a reference too.
  const std::vector<ResolvedMention> mentions{
      {models::MentionGroup::Moderators},
      {ResolvedMention::Individual{"bob", "occ-1", bob}},
      {ResolvedMention::Individual{"bob", "", bob}},
      {ResolvedMention::Individual{"nobody", std::nullopt, std::nullopt}},
      {ResolvedMention::Individual{"Bob", std::nullopt, bob}},
  };
  EXPECT_EQ(
      wire(build_send_message(c, "", mentions)),
      cat({R"(<message type="groupchat" to="coven@chat.example" id="m1"><body>😀 é hi @bob, bob</body>)",
           kOrigin,
           R"(<mention xmlns="urn:xmpp:mentions:0" mentions="urn:xmpp:mentions:0#moderators"/>)",
           R"(<mention xmlns="urn:xmpp:mentions:0" begin="8" end="11" occupantid="occ-1"/>)",
           R"(<reference xmlns="urn:xmpp:reference:0" begin="8" end="11" type="mention" uri="xmpp:bob@example.com"/>)",
           R"(<mention xmlns="urn:xmpp:mentions:0" begin="8" end="11" jid="bob@example.com"/>)",
           R"(<reference xmlns="urn:xmpp:reference:0" begin="8" end="11" type="mention" uri="xmpp:bob@example.com"/>)",
           R"(<mention xmlns="urn:xmpp:mentions:0" jid="bob@example.com"/>)",
           R"(<reference xmlns="urn:xmpp:reference:0" type="mention" uri="xmpp:bob@example.com"/>)",
           kMarkable, "</message>"}));
  // Mentions of a one-to-one message are not written.
  auto direct = build_send_message(command("bob@example.com", text("hi @bob")), "", mentions);
  // The text does contain "@bob", so the absence comes from the message not being a group message
  // rather than from a name that was not found.
  EXPECT_FALSE(direct->has_child("mention", "urn:xmpp:mentions:0"));
}

// The span is half open, counts characters and leaves out the "@".
TEST_F(OutboundTest, MentionSpans) {
  struct Case {
    std::string_view text;
    std::string_view name;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> span;
  };
  // A name with "@" wins over an earlier plain one: in "bob: hi @bob" the result is 9 to 12, not 0
  // to 3. Without an "@" the first plain occurrence counts, as in "bob and bob". An accented
  // letter and an emoji each advance the position by one. The match is case sensitive, and an
  // empty name finds nothing instead of matching at 0.
  const Case cases[] = {
      {"hi @bob, bob", "bob", std::pair{4u, 7u}},
      {"bob: hi @bob", "bob", std::pair{9u, 12u}},
      {"bob and bob", "bob", std::pair{0u, 3u}},
      {"é @bob", "bob", std::pair{3u, 6u}},
      {"🎉 bob", "bob", std::pair{2u, 5u}},
      {"BOB", "bob", std::nullopt},
      {"bob", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tessarin_proto::engine::mentions::locate_mention_span(c.text, c.name), c.span)
        << c.text;
  }
}

// The mentions stored with the sender's own copy of a message are worked out from the text and the
// specs, without a round trip through XML.
TEST_F(OutboundTest, LocalEchoMentions) {
  const auto ann = xmpp::BareJid::parse("ann@example.com").value();
  // The four specs cover plain text, a name that occurs, a group, and a name that does not occur.
  const std::vector<MentionSpec> specs{{MentionSpec::Text{"x"}},
                                       {MentionSpec::Individual{ann, "Ann"}},
                                       {models::MentionGroup::Owner},
                                       {MentionSpec::Individual{ann, "Zed"}}};
  // In "hi @Ann" the name covers 4 to 7. The text spec yields no mention. The group and the
  // unmatched "Zed" are kept without positions, so a mention does not depend on being found in the
  // text.
  auto [mentions, jids] = local_echo_mentions("hi @Ann", specs);
  using models::ExplicitMention;
  using models::MentionTarget;
  EXPECT_EQ(mentions, (std::vector<ExplicitMention>{
                          {{MentionTarget::Individual{ann.jid(), std::nullopt}},
                           models::MentionNotify::Normal,
                           4,
                           7},
                          {{models::MentionGroup::Owner}, models::MentionNotify::Normal, {}, {}},
                          {{MentionTarget::Individual{ann.jid(), std::nullopt}},
                           models::MentionNotify::Normal,
                           {},
                           {}},
                      }));
  // One JID per individual mention in spec order, with repeats kept: both individuals here are the
  // same person. The group adds none.
  EXPECT_EQ(jids, (std::vector<xmpp::Jid>{ann.jid(), ann.jid()}));
}

TEST_F(OutboundTest, AttributeEscaping) {
  // An ampersand is escaped even where it already begins an entity. Callers must therefore pass
  // raw text and escape it once, or the reader gets a changed value.
  EXPECT_EQ(xml_escape_attr("a&amp;b"), "a&amp;amp;b");
  // The apostrophe stays as it is, which is valid because attribute values are written between
  // double quotes.
  EXPECT_EQ(xml_escape_attr(R"(say "<hi>" it's)"), "say &quot;&lt;hi&gt;&quot; it's");
}

// Covers the builders for actions other than sending text, including the inputs for which they
// return nothing.
TEST_F(OutboundTest, OtherMessagesInTheirFixedForm) {
  using xmpp::xep::chat_states::ChatState;
  // The text "x" of this command does not show up in the expected stanzas: the builder takes the
  // chat id and the local id from it and nothing else.
  auto follow_up = command("romeo@example.net", text("x"));
  // Built ahead of the table because its id comes from the clock and differs on each run. The
  // empty list stands for a user who has taken back the last reaction.
  const auto rxn = build_reactions_message("coven@chat.example", true, "s1", {});
  ASSERT_TRUE(rxn);
  // The id is read from the stanza and put into the expected string below, so the pattern on the
  // next line is what really checks it.
  const std::string rxn_id(rxn->attr("id").value_or(""));
  EXPECT_THAT(rxn_id, ::testing::MatchesRegex("rxn-[0-9]+"));
  // A room address on purpose: the type must still be headline and not groupchat.
  const auto attn = build_attention_message("coven@chat.example");
  ASSERT_TRUE(attn);
  const std::string attn_id(attn->attr("id").value_or(""));
  EXPECT_THAT(attn_id, ::testing::MatchesRegex("attn-[0-9]+"));
  struct Case {
    std::string_view name;
    std::optional<xmpp::Element> stanza;
    std::string xml;
  };
  // The first two rows contrast the languages. "pt-BR" stays whole on the body but becomes "pt" in
  // the payload; an empty language removes xml:lang, while destination_lang is written empty. In
  // the retraction row 89 is the length of the notice in characters, so rewording the notice means
  // changing that number. An empty reason is left out of a moderation request, but an empty
  // message id prevents the request.
  const Case cases[] = {
      {"fastened translation",
       build_fastened_translation_message(follow_up, "orig", {"pt-BR", "olá", "en", "", false}),
       R"(<message type="normal" to="romeo@example.net" id="m1"><body xml:lang="pt-BR">olá</body>)"
       R"(<origin-id xmlns="urn:xmpp:sid:0" id="m1"/><apply-to xmlns="urn:xmpp:fasten:0" id="orig">)"
       R"(<x xmlns="urn:xmpp:langtrans"><translation destination_lang="pt" source_lang="en"/></x>)"
       R"(<external name="body"/></apply-to></message>)"},
      {"fastened translation without language",
       build_fastened_translation_message(follow_up, "orig", {"", "x", "", "", false}),
       R"(<message type="normal" to="romeo@example.net" id="m1"><body>x</body>)"
       R"(<origin-id xmlns="urn:xmpp:sid:0" id="m1"/><apply-to xmlns="urn:xmpp:fasten:0" id="orig">)"
       R"(<x xmlns="urn:xmpp:langtrans"><translation destination_lang=""/></x>)"
       R"(<external name="body"/></apply-to></message>)"},
      {"chat state", build_chat_state_message("romeo@example.net", false, ChatState::Composing),
       R"(<message type="chat" to="romeo@example.net"><composing xmlns="http://jabber.org/protocol/chatstates"/></message>)"},
      {"chat state to no JID", build_chat_state_message("", false, ChatState::Active), "none"},
      {"live-location update",
       build_live_location_update("coven@chat.example", true, 52.52, 13.4, "s1"),
       R"(<message type="groupchat" to="coven@chat.example">)"
       R"(<live-location-update xmlns="urn:xmpp:live-location:0" id="s1" lat="52.52" lon="13.4"/>)"
       R"(<no-store xmlns="urn:xmpp:hints"/></message>)"},
      {"live-location stop", build_live_location_stop("romeo@example.net", false, "s1"),
       R"(<message type="chat" to="romeo@example.net">)"
       R"(<live-location-stop xmlns="urn:xmpp:live-location:0" id="s1"/><no-store xmlns="urn:xmpp:hints"/></message>)"},
      {"reactions, none left", rxn,
       R"(<message type="groupchat" to="coven@chat.example" id=")" + rxn_id +
           R"("><reactions xmlns="urn:xmpp:reactions:0" id="s1"/></message>)"},
      {"reactions", build_reactions_message("bad jid@", false, "s1", {"👍"}), "none"},
      {"attention to a room address", attn,
       R"(<message type="headline" to="coven@chat.example" id=")" + attn_id +
           R"("><attention xmlns="urn:xmpp:attention:0"/></message>)"},
      {"retraction", build_retraction_message("coven@chat.example", true, "s1"),
       R"(<message type="groupchat" to="coven@chat.example"><body>)" +
           std::string(kRetractionNotice) +
           R"(</body><retract xmlns="urn:xmpp:message-retract:1" id="s1"/>)"
           R"(<fallback xmlns="urn:xmpp:fallback:0" for="urn:xmpp:message-retract:1"><body start="0" end="89"/></fallback></message>)"},
      {"moderation with an empty reason",
       build_moderation_iq("q1", "coven@chat.example", "s1", std::string()),
       R"(<iq type="set" id="q1" to="coven@chat.example"><moderate xmlns="urn:xmpp:message-moderate:1" id="s1">)"
       R"(<retract xmlns="urn:xmpp:message-retract:1"/></moderate></iq>)"},
      {"moderation with a reason", build_moderation_iq("q1", "coven@chat.example", "s1", "spam"),
       R"(<iq type="set" id="q1" to="coven@chat.example"><moderate xmlns="urn:xmpp:message-moderate:1" id="s1">)"
       R"(<retract xmlns="urn:xmpp:message-retract:1"/><reason>spam</reason></moderate></iq>)"},
      {"moderation without message id", build_moderation_iq("q1", "coven@chat.example", "", "x"),
       "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(c.stanza), c.xml) << c.name;
}

// Covers the presence builders and, through muc_continuation, joins and self-pings that share the
// same address rules: without a nick there is no stanza.
TEST_F(OutboundTest, PresencesJoinsBlockingAndInvitations) {
  // Set before the hash is taken and before the table is built, because both depend on the
  // features advertised at that moment.
  tessarin_core::settings::set_attention_enabled(false);
  // Taken with the same functions the builder uses, so the rows check that the hash reaches the
  // stanza, not how it is calculated.
  const auto ver_without =
      xmpp::xep::caps::sha1_ver(tessarin_proto::engine::inbound::iq::client_disco_info());
  // The first raw string ends in a quote character of its own, which opens the ver attribute; the
  // last piece closes it.
  const std::string caps =
      R"(<c xmlns="http://jabber.org/protocol/caps" hash="sha-1" node="https://tessarin.quarrystone.org" ver=")" +
      ver_without + R"("/>)";
  // Written as two hex digits per byte, giving "ab01"; the second byte shows that a leading zero
  // is kept.
  const xmpp::xep::vcard_update::VcardUpdate photo{std::vector<std::uint8_t>{0xab, 0x01}};
  using tessarin_proto::muc_continuation::MucJoinTarget;
  struct Case {
    std::string_view name;
    std::optional<xmpp::Element> stanza;
    std::string xml;
  };
  // Defaults show in the first row: the avatar element is empty, the priority 0 is written and the
  // empty status is not. The join rows have no caps, in contrast to the room presence. The block
  // row also shows the address in lower case after parsing. Addresses with two "@" signs or a
  // control character are no JIDs, and an invitation needs both of its addresses to parse.
  const Case cases[] = {
      {"available, empty status", build_presence(true, {.status = "", .priority = 0}),
       "<presence>" + caps +
           R"(<x xmlns="vcard-temp:x:update"/><priority>0</priority></presence>)"},
      {"available with everything",
       build_presence(true, {.status = "On my way",
                             .show = xmpp::PresenceShow::Dnd,
                             .priority = -5,
                             .idle_since = 1740851100,
                             .avatar = photo}),
       "<presence>" + caps +
           R"(<x xmlns="vcard-temp:x:update"><photo>ab01</photo></x><show>dnd</show>)"
           R"(<status>On my way</status><priority>-5</priority>)"
           R"(<idle xmlns="urn:xmpp:idle:1" since="2025-03-01T17:45:00Z"/></presence>)"},
      {"unavailable drops the details",
       build_presence(false, {.status = "x", .idle_since = 1, .avatar = photo}),
       R"(<presence type="unavailable"/>)"},
      {"room presence", build_muc_presence_update("coven@chat.example", "hecate", {}),
       R"(<presence to="coven@chat.example/hecate">)" + caps +
           R"(<x xmlns="vcard-temp:x:update"/><priority>0</priority></presence>)"},
      {"room presence without nick", build_muc_presence_update("coven@chat.example", "", {}),
       "none"},
      {"join without history",
       tessarin_proto::muc_continuation::build_muc_join_presence({"coven@chat.example", "hecate"},
                                                                 true, photo),
       R"(<presence to="coven@chat.example/hecate"><x xmlns="http://jabber.org/protocol/muc">)"
       R"(<history maxstanzas="0"/></x><x xmlns="vcard-temp:x:update"><photo>ab01</photo></x></presence>)"},
      {"join with history", build_muc_join("coven@chat.example", "hecate", false, std::nullopt),
       R"(<presence to="coven@chat.example/hecate"><x xmlns="http://jabber.org/protocol/muc"/></presence>)"},
      {"join without nick", build_muc_join("coven@chat.example", "", true, std::nullopt), "none"},
      {"join to no JID", build_muc_join("a@b@c", "n", true, std::nullopt), "none"},
      {"self-ping",
       tessarin_proto::muc_continuation::build_muc_self_ping(
           "p1", MucJoinTarget{"coven@chat.example", "hecate"}),
       R"(<iq type="get" id="p1" to="coven@chat.example/hecate"><ping xmlns="urn:xmpp:ping"/></iq>)"},
      {"self-ping without nick",
       tessarin_proto::muc_continuation::build_muc_self_ping(
           "p1", MucJoinTarget{"coven@chat.example", ""}),
       "none"},
      {"blocklist", build_blocklist_request("b1"),
       R"(<iq type="get" id="b1"><blocklist xmlns="urn:xmpp:blocking"/></iq>)"},
      {"block", build_block_iq("b2", "Mallory@Example.com"),
       R"(<iq type="set" id="b2"><block xmlns="urn:xmpp:blocking"><item jid="mallory@example.com"/></block></iq>)"},
      {"unblock", build_unblock_iq("b3", "example.com"),
       R"(<iq type="set" id="b3"><unblock xmlns="urn:xmpp:blocking"><item jid="example.com"/></unblock></iq>)"},
      {"block no JID", build_block_iq("b4", "a@b@c"), "none"},
      {"invitation",
       build_direct_invite("romeo@example.net", "coven@chat.example", R"(say "hi" & go)"),
       R"(<message type="chat" to="romeo@example.net"><private xmlns="urn:xmpp:carbons:2"/>)"
       R"(<x xmlns="jabber:x:conference" jid="coven@chat.example" reason="say &quot;hi&quot; &amp; go"/></message>)"},
      {"invitation without reason",
       build_direct_invite("romeo@example.net", "coven@chat.example", ""),
       R"(<message type="chat" to="romeo@example.net"><private xmlns="urn:xmpp:carbons:2"/>)"
       R"(<x xmlns="jabber:x:conference" jid="coven@chat.example"/></message>)"},
      {"invitation to a room that is no JID",
       build_direct_invite("romeo@example.net", "a\x01b@c", "x"), "none"},
      {"invitation to no JID", build_direct_invite("", "coven@chat.example", "x"), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(c.stanza), c.xml) << c.name;
  // The reason reads back unchanged from the written invitation.
  auto invite = build_direct_invite("romeo@example.net", "coven@chat.example", R"(say "hi" & go)");
  // Parsing the written text undoes the escaping, so quotes and ampersand must come back as they
  // went in, neither lost nor escaped twice.
  auto parsed = xmpp::Element::parse(xmpp::stream_xml(*invite)).value();
  EXPECT_EQ(parsed.child("x", "jabber:x:conference")->attr("reason"), R"(say "hi" & go)");
  // The hash follows the advertised features.
  tessarin_core::settings::set_attention_enabled(true);
  // Taken again after the switch, since `ver_without` belongs to the feature set without
  // attention.
  const auto ver_with =
      xmpp::xep::caps::sha1_ver(tessarin_proto::engine::inbound::iq::client_disco_info());
  // Without this check the comparison below would prove nothing: with equal hashes a presence
  // carrying the old one would pass too.
  EXPECT_NE(ver_with, ver_without);
  auto presence = build_presence(true, {});
  // The builder must pick up the new setting on its next call, with no hash kept from the
  // presences built above.
  EXPECT_EQ(presence.child("c", "http://jabber.org/protocol/caps")->attr("ver"), ver_with);
  // Entries whose third member is true are kept, in their original order, and reduced to room and
  // nick: "b@r" with false drops out.
  EXPECT_EQ(tessarin_proto::muc_continuation::continuation_targets(
                {{"a@r", "n1", true}, {"b@r", "n2", false}, {"c@r", "n3", true}}),
            (std::vector<MucJoinTarget>{{"a@r", "n1"}, {"c@r", "n3"}}));
}

}  // namespace
