/*
 * Feeds stanzas written as XML through the live and the archive route with the real classifier,
 * and checks the attentions, events, replies and log lines that come out. Small helpers build the
 * XML and the routing context, so a test varies only the sender, type, provenance or extra
 * children it is about. Log text is checked as well as counts, because several refusals look alike
 * in the outcome. The attention test switches the connectivity mode as it goes, so its
 * expectations depend on their order.
 */
#include "tessarin_proto/engine/inbound/message_live.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <stdexcept>

#include "base/log_capture.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_proto/engine/inbound/message_carbon.hpp"
#include "tessarin_proto/engine/inbound/message_classify.hpp"
#include "tessarin_proto/engine/inbound/test_support.hpp"
#include "tessarin_proto/env_test_support.hpp"
#include "tessarin_proto/events.hpp"
#include "xmpp/xep/0313_message_archive_management.hpp"

namespace {

namespace events = tessarin_proto::events;
namespace settings = tessarin_core::settings;
using namespace tessarin_proto::engine::inbound;
using namespace tessarin_proto::engine::inbound::message;
using test_support::events_of;
using test_support::stanza;

// The own account in the contexts built here. The XML spells the same address out by hand, so the
// two have to change together.
constexpr std::string_view kMe = "juliet@capulet.example";

// The nick decides direction in rooms: a groupchat message from an occupant called juliet counts
// as the own one.
MessageRouteContext context(MessageProvenance provenance = MessageProvenance::LiveDirect) {
  return {.own_bare_jid = std::string(kMe), .own_room_nick = "juliet", .provenance = provenance};
}

// A stamp `seconds` ago.
std::string ago(int seconds) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  const std::time_t t = now - seconds;
  // The Z suffix promises UTC, hence gmtime_r; local time would shift the age by the zone offset
  // and upset the limits. The text takes 20 characters and a terminator, so it fits the buffer.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The extra XML lands beside the attention element, as a direct child of the message, which is
// where check_attention looks for delays and the body.
std::string buzz(std::string_view extra = "", std::string_view type = "chat",
                 std::string_view from = "romeo@montague.example/phone") {
  return "<message from='" + std::string(from) + "' to='juliet@capulet.example' type='" +
         std::string(type) + "'><attention xmlns='urn:xmpp:attention:0'/>" + std::string(extra) +
         "</message>";
}

std::size_t attentions(std::string_view xml, const MessageRouteContext& ctx = context()) {
  return route_live_message(stanza(xml), ctx, route_classified_message).attentions.size();
}

class LiveMessage : public ::testing::Test {
 protected:
  // A new fixture is made for each test, so this is constructed before the test body runs and
  // destroyed after it.
  tessarin_proto::test_support::Isolated isolated;
};

TEST_F(LiveMessage, AttentionRequests) {
  auto& log = base::log::LogCapture::instance();
  // Two attention elements still give one request, because the check only asks whether such a
  // child exists. The body appears twice, in the request and in a MessageReceived event: the
  // attention accompanies the message and does not replace it.
  auto outcome = route_live_message(
      stanza(buzz("<body>Wake up</body><attention xmlns='urn:xmpp:attention:0'/>")), context(),
      route_classified_message);
  EXPECT_EQ(outcome.attentions,
            (std::vector<AttentionRef>{
                {"romeo@montague.example", "romeo@montague.example", "romeo", "Wake up"}}));
  EXPECT_EQ(events_of<events::MessageReceived>(outcome).size(), 1u);

  // The stamp is computed at each call, so time spent in earlier checks does not add to the age.
  const auto delayed = [](int seconds) {
    return buzz("<delay xmlns='urn:xmpp:delay' stamp='" + ago(seconds) + "'/>");
  };
  // Limits of 60 s when woken by push, 150 s when polling; a few seconds of margin keep the
  // clock's tick out of the result.
  settings::set_connectivity_mode(settings::ConnectivityMode::Push);
  EXPECT_EQ(attentions(delayed(57)), 1u);
  EXPECT_EQ(attentions(delayed(90)), 0u);
  // The number is cut after its first digit because the clock may tick between stamping and
  // checking: both 90 and 91 match.
  EXPECT_TRUE(
      log.contains("attention from romeo@montague.example/phone ignored because it is "
                   "delayed by 9"));
  EXPECT_TRUE(log.contains("s in push mode"));
  // The same 90 s delay is refused above and accepted below, which shows that the limit follows
  // the mode in force when the message is routed.
  settings::set_connectivity_mode(settings::ConnectivityMode::Polling);
  EXPECT_EQ(attentions(delayed(90)), 1u);
  EXPECT_EQ(attentions(delayed(200)), 0u);

  // The newest of the wrapper's delay and the message's own decides.
  auto old_wrapper = context(MessageProvenance::CarbonReceived);
  // Stamp 0 is 1970, far beyond either limit. If the wrapper's delay won over the message's own 5
  // s, the count would be 0.
  old_wrapper.forward_delay = xmpp::xep::delay::Delay{.stamp = 0};
  EXPECT_EQ(attentions(delayed(5), old_wrapper), 1u);

  EXPECT_EQ(attentions(buzz("", "groupchat", "coven@chat.shakespeare.example/romeo")), 0u);
  EXPECT_EQ(attentions(buzz("", "error")), 0u);
  EXPECT_EQ(attentions(buzz("", "chat", "juliet@capulet.example/desktop"),
                       context(MessageProvenance::CarbonSent)),
            0u);
  // The helper addresses its messages to juliet, so this one goes from the own account to itself,
  // and the log names the own bare address as the chat.
  EXPECT_TRUE(log.contains("attention for juliet@capulet.example ignored because it is outgoing"));
}

TEST_F(LiveMessage, ChatStates) {
  auto states = [](std::string_view xml, MessageProvenance provenance) {
    return events_of<events::ChatStateUpdated>(
               route_live_message(stanza(xml), context(provenance), route_classified_message))
        .size();
  };
  const auto composing = "<composing xmlns='http://jabber.org/protocol/chatstates'/>";
  const auto gone = "<gone xmlns='http://jabber.org/protocol/chatstates'/>";
  auto group = [](std::string_view from, std::string_view inner) {
    return "<message from='" + std::string(from) + "' type='groupchat'>" + std::string(inner) +
           "</message>";
  };
  auto chat = "<message from='romeo@montague.example/phone' type='chat'>" + std::string(composing) +
              "</message>";
  using P = MessageProvenance;
  EXPECT_EQ(states(group("coven@chat.shakespeare.example/romeo", composing), P::LiveDirect), 1u);
  // Without a resource the sender is the room itself, so there is no occupant to report.
  EXPECT_EQ(states(group("coven@chat.shakespeare.example", composing), P::LiveDirect), 0u);
  EXPECT_EQ(states(group("coven@chat.shakespeare.example/romeo", gone), P::LiveDirect), 0u);
  // This nick equals own_room_nick, so the message is the room's reflection of the own state and
  // counts as outgoing.
  EXPECT_EQ(states(group("coven@chat.shakespeare.example/juliet", composing), P::LiveDirect), 0u);
  EXPECT_EQ(states(chat, P::LiveDirect), 1u);
  EXPECT_EQ(states(chat, P::CarbonReceived), 1u);
  // The stanza is the one accepted just above; provenance alone makes the difference from here on.
  EXPECT_EQ(states(chat, P::CarbonSent), 0u);
  EXPECT_EQ(states(chat, P::MentionForward), 0u);
  EXPECT_EQ(states(chat, P::Mam), 0u);
  // Composing and active together make a count of 2, so neither is reported.
  EXPECT_EQ(
      states("<message from='romeo@montague.example/phone' type='chat'>" + std::string(composing) +
                 "<active xmlns='http://jabber.org/protocol/chatstates'/></message>",
             P::LiveDirect),
      0u);
}

// One message of an archive page, as the archive sends it.
std::string archived(std::string_view forwarded) {
  // The delay sits beside the forwarded message and not inside it, so it is handed to the route as
  // a separate argument.
  return "<message to='juliet@capulet.example/balcony'><result xmlns='urn:xmpp:mam:2' "
         "queryid='q1' id='a1'><forwarded xmlns='urn:xmpp:forward:0'><delay "
         "xmlns='urn:xmpp:delay' stamp='2025-03-01T17:45:00Z'/>" +
         std::string(forwarded) + "</forwarded></result></message>";
}

InboundOutcome route_archived(std::string_view forwarded, std::string_view nick = "") {
  auto result = xmpp::xep::mam::Result::first_of(stanza(archived(forwarded)));
  // Malformed test XML ends the test with a clear message instead of dereferencing an empty
  // optional.
  if (!result) throw std::runtime_error("no archive result");
  return route_forwarded_message_with_context(std::move(result->forwarded.message),
                                              result->forwarded.delay, kMe, nick, std::nullopt);
}

TEST_F(LiveMessage, ArchivedMessages) {
  auto& log = base::log::LogCapture::instance();
  // The carbon carries three things that must leave no trace: a delay from 2000, a receipt request
  // and a chat state.
  const std::string sent_carbon =
      "<message xmlns='jabber:client' from='juliet@capulet.example' "
      "to='juliet@capulet.example/balcony'><sent xmlns='urn:xmpp:carbons:2'><forwarded "
      "xmlns='urn:xmpp:forward:0'><delay xmlns='urn:xmpp:delay' stamp='2000-01-01T00:00:00Z'/>"
      "<message xmlns='jabber:client' from='juliet@capulet.example/desktop' "
      "to='romeo@montague.example/phone' type='chat' id='j1'><body>Hello</body>"
      "<request xmlns='urn:xmpp:receipts'/>"
      "<composing xmlns='http://jabber.org/protocol/chatstates'/></message></forwarded></sent>"
      "</message>";
  auto outcome = route_archived(sent_carbon);
  auto received = events_of<events::MessageReceived>(outcome);
  // An assertion that stops the test, since the lines below index the first element.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].message.is_outgoing);
  EXPECT_TRUE(received[0].message.is_from_archive);
  // Midnight UTC on 2025-03-01 is 1740787200, and 17:45 adds 63900 seconds. The carbon's own stamp
  // would have given 946684800.
  EXPECT_EQ(received[0].message.timestamp_unix, 1740851100);  // the result's delay
  EXPECT_EQ(received[0].message.chat_id.str(), "romeo@montague.example");
  EXPECT_TRUE(outcome.replies.empty());
  // The archive route does not go through check_chat_state, so the composing element has no
  // effect.
  EXPECT_TRUE(events_of<events::ChatStateUpdated>(outcome).empty());

  // A room's archive: the room's stanza id, and the own reflection is outgoing.
  auto room = route_archived(
      "<message xmlns='jabber:client' from='coven@chat.shakespeare.example/juliet' "
      "type='groupchat' id='g1'><body>Fair is foul</body><stanza-id xmlns='urn:xmpp:sid:0' "
      "id='s1' by='coven@chat.shakespeare.example'/><markable "
      "xmlns='urn:xmpp:chat-markers:0'/></message>",
      "juliet");
  received = events_of<events::MessageReceived>(room);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].message.stanza_id, "s1");
  EXPECT_TRUE(received[0].message.is_outgoing);
  // The markable element asks for a chat marker, but an archived message is not answered.
  EXPECT_TRUE(room.replies.empty());

  // A carbon wrapper from another account stays wrapped: it is no message of the own account.
  std::string forged = sent_carbon;
  // The first match is the wrapper's sender, and 22 is the length of that address. The addresses
  // inside the carbon stay as they were, so only the wrapper's origin differs from the accepted
  // case.
  forged.replace(forged.find("juliet@capulet.example"), 22, "mallory@evil.example");
  EXPECT_TRUE(events_of<events::MessageReceived>(route_archived(forged)).empty());
  EXPECT_TRUE(
      log.contains("not unwrapping carbon: carbon from mallory@evil.example is not our "
                   "own bare JID juliet@capulet.example"));
}

TEST_F(LiveMessage, EffectiveRoom) {
  // The wrapper comes from the own account, so the room has to be found in the carried message,
  // with the occupant's nick removed.
  EXPECT_EQ(effective_room_jid_for_message(stanza(
                "<message from='juliet@capulet.example'><received xmlns='urn:xmpp:carbons:2'>"
                "<forwarded xmlns='urn:xmpp:forward:0'><message xmlns='jabber:client' "
                "from='coven@chat.shakespeare.example/romeo' type='groupchat'/></forwarded>"
                "</received></message>")),
            "coven@chat.shakespeare.example");
  EXPECT_EQ(effective_room_jid_for_message(
                stanza("<message from='romeo@montague.example/phone' type='chat'/>")),
            std::nullopt);
  // Being of type groupchat is not enough: without a sender there is no address to take the room
  // from.
  EXPECT_EQ(groupchat_room_jid(stanza("<message type='groupchat'/>")), std::nullopt);
}

}  // namespace
