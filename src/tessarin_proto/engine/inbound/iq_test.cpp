/*
 * Feeds IQ stanzas written as XML through parsing and handling together and checks the resulting
 * outcome. Most tests walk a table of cases and label failures with the case's name or sender.
 * They pin down which requests get a reply, what service discovery advertises, and which senders
 * may change the roster or blocklist. The rejected cases matter as much as the accepted ones,
 * since they show that a refused stanza leaves no updates behind.
 */
#include "tessarin_proto/engine/inbound/iq.hpp"

#include <gtest/gtest.h>

#include "tessarin_core/settings.hpp"
#include "tessarin_proto/engine/inbound/test_support.hpp"
#include "tessarin_proto/env_test_support.hpp"
#include "xmpp/xep/0030_disco.hpp"

namespace tessarin_proto::engine::inbound::iq {
namespace {

using test_support::stanza;
using xmpp::roster::Subscription;

// The account that the sender check compares against; in the tables below, "example.com" is just
// its domain and must not pass for it.
constexpr std::string_view kOwn = "juliet@example.com";

// Runs both steps, so a case fails whether the stanza was classified wrongly or handled wrongly.
InboundOutcome route(std::string_view xml) {
  return ParsedIq::from(stanza(xml)).handle(kOwn);
}

// The stanzas written as XML text ("" for none).
std::vector<xmpp::Element> stanzas(std::string_view xml) {
  // No stanza at all, so a case with "" expects an empty reply list.
  if (xml.empty()) return {};
  return {stanza(xml)};
}

TEST(InboundIqTest, RequestsAndTheirReplies) {
  struct Case {
    const char* name;
    const char* iq;
    const char* replies;
  };
  const Case cases[] = {
      {"ping", "<iq type='get' id='p1' from='example.com'><ping xmlns='urn:xmpp:ping'/></iq>",
       "<iq type='result' id='p1' to='example.com'/>"},
      {"ping without from", "<iq type='get' id='p1'><ping xmlns='urn:xmpp:ping'/></iq>", ""},
      {"software version is not supported",
       "<iq type='get' id='v1' from='romeo@example.net/orchard'>"
       "<query xmlns='jabber:iq:version'/></iq>",
       "<iq type='error' id='v1' to='romeo@example.net/orchard'><error type='cancel'>"
       "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
       "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas' xml:lang='en'>Requested feature is "
       "not supported</text></error></iq>"},
      {"malformed disco query is unsupported",
       "<iq type='get' id='d9' from='a@b/c'><query "
       "xmlns='http://jabber.org/protocol/disco#info'><feature/></query></iq>",
       "<iq type='error' id='d9' to='a@b/c'><error type='cancel'>"
       "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
       "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas' xml:lang='en'>Requested feature is "
       "not supported</text></error></iq>"},
      {"unknown set is not answered",
       "<iq type='set' id='s1' from='a@b/c'><query xmlns='jabber:iq:private'/></iq>", ""},
      {"error is ignored",
       "<iq type='error' id='e1' from='a@b'><error type='cancel'><item-not-found "
       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
       ""},
  };
  for (const auto& c : cases) {
    auto outcome = route(c.iq);
    EXPECT_EQ(outcome.replies, stanzas(c.replies)) << c.name;
    // The replies are compared already; clearing them lets empty() show that the stanza caused
    // nothing else, such as a roster or blocklist change.
    outcome.replies.clear();
    EXPECT_TRUE(outcome.empty()) << c.name;
  }
}

TEST(InboundIqTest, DiscoInfoAnswerEchoesTheNodeAndListsSortedFeatures) {
  tessarin_proto::test_support::Isolated isolated;
  for (bool attention : {false, true}) {
    tessarin_core::settings::set_attention_enabled(attention);
    // The empty string stands for leaving the node attribute out, not for node=''. With both
    // attention settings this makes four runs.
    for (std::string node : {"", "https://tessarin.example#abc"}) {
      std::string attr = node.empty() ? "" : " node='" + node + "'";
      auto outcome = route(
          "<iq type='get' id='i1' from='romeo@example.net/orchard'><query "
          "xmlns='http://jabber.org/protocol/disco#info'" +
          attr + "/></iq>");
      // Stops the test here if there is no reply, since the next statement indexes the first one.
      ASSERT_EQ(outcome.replies.size(), 1u);
      const auto* query =
          outcome.replies[0].child("query", "http://jabber.org/protocol/disco#info");
      ASSERT_NE(query, nullptr);
      auto info = xmpp::xep::disco::DiscoInfo::parse(*query).value();
      EXPECT_EQ(info.node, node.empty() ? std::nullopt : std::optional(node));
      ASSERT_EQ(info.identities.size(), 1u);
      EXPECT_EQ(info.identities[0],
                (xmpp::xep::disco::Identity{"client", "phone", "Tessarin", "en"}));
      // 36 is the fixed list and 37 adds the attention feature, so both numbers must follow any
      // change to kFeatures. A duplicate entry would also show here, because the set behind the
      // answer merges it.
      EXPECT_EQ(info.features.size(), attention ? 37u : 36u);
      EXPECT_TRUE(std::is_sorted(info.features.begin(), info.features.end()));
      auto it = std::find(info.features.begin(), info.features.end(), "urn:xmpp:attention:0");
      EXPECT_EQ(it != info.features.end(), attention);
      if (attention) {
        // The neighbours show that the feature is sorted in, not appended: "jabber" comes before
        // "urn", and "attention" before "avatar" because t precedes v.
        EXPECT_EQ(*(it - 1), "jabber:x:conference");
        EXPECT_EQ(*(it + 1), "urn:xmpp:avatar:metadata+notify");
      }
    }
  }
}

TEST(InboundIqTest, RosterPushesAreTakenOnlyFromTheOwnAccount) {
  // The first item has a resource that must be cut off and two groups whose order must hold; the
  // second is a removal.
  const char* kItems =
      "<query xmlns='jabber:iq:roster' ver='ver14'>"
      "<item jid='nurse@example.com/ignored' name='Nurse' subscription='both' ask='subscribe'>"
      "<group>Servants</group><group>Friends</group></item>"
      "<item jid='romeo@example.net' subscription='remove'/></query>";
  struct Case {
    const char* name;
    std::string from;
    bool applied;
    // Differs from applied in one case, the push without a sender, which is taken but has no
    // address to reply to.
    bool answered;
  };
  const Case cases[] = {
      {"no from", "", true, false},
      {"own bare", " from='juliet@example.com'", true, true},
      {"own full", " from='juliet@example.com/balcony'", true, true},
      {"another account", " from='eve@example.com'", false, false},
      {"own domain", " from='example.com'", false, false},
  };
  for (const auto& c : cases) {
    auto outcome = route("<iq type='set' id='push1'" + c.from + ">" + kItems + "</iq>");
    if (!c.applied) {
      EXPECT_TRUE(outcome.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(outcome.roster_updates.size(), 2u) << c.name;
    EXPECT_EQ(
        outcome.roster_updates[0],
        (tessarin_data::db::roster::RosterItem{
            "nurse@example.com", "Nurse", {"Servants", "Friends"}, true, Subscription::Both}));
    // A removal arrives as an ordinary update carrying this value; the item is not left out.
    EXPECT_EQ(outcome.roster_updates[1].subscription, Subscription::Remove);
    EXPECT_EQ(outcome.roster_version, "ver14");
    // A push lists changes, so it must not be mistaken for a full roster.
    EXPECT_FALSE(outcome.roster_replace.has_value());
    EXPECT_EQ(outcome.replies.size(), c.answered ? 1u : 0u) << c.name;
  }
}

TEST(InboundIqTest, BlocklistPushesAreTakenOnlyFromTheOwnAccount) {
  struct Case {
    const char* name;
    const char* iq;
    std::vector<BlockingUpdate> updates;
    std::size_t replies;
  };
  const Case cases[] = {
      {"block from own bare",
       "<iq type='set' id='b1' from='juliet@example.com'><block xmlns='urn:xmpp:blocking'>"
       "<item jid='romeo@montague.net'/><item jid='iago@shakespeare.lit/r'/></block></iq>",
       {{BlockingUpdate::Kind::Block, {"romeo@montague.net", "iago@shakespeare.lit/r"}}},
       1},
      {"unblock all without from",
       "<iq type='set' id='b2'><unblock xmlns='urn:xmpp:blocking'/></iq>",
       {{BlockingUpdate::Kind::Unblock, {}}},
       0},
      {"empty unblock from a stranger does nothing",
       "<iq type='set' id='b3' from='eve@evil.example/x'><unblock xmlns='urn:xmpp:blocking'/>"
       "</iq>",
       {},
       0},
      {"block from a stranger does nothing",
       "<iq type='set' id='b4' from='evil.example'><block xmlns='urn:xmpp:blocking'>"
       "<item jid='juliet@example.com'/></block></iq>",
       {},
       0},
      {"malformed item makes the push unsupported",
       "<iq type='set' id='b5'><block xmlns='urn:xmpp:blocking'><item/></block></iq>",
       {},
       0},
  };
  for (const auto& c : cases) {
    auto outcome = route(c.iq);
    EXPECT_EQ(outcome.blocking_updates, c.updates) << c.name;
    EXPECT_EQ(outcome.replies.size(), c.replies) << c.name;
  }
}

TEST(InboundIqTest, RosterResultReplacesTheWholeRoster) {
  // A roster with no contacts must still count as a replacement, with the optional set but its
  // list empty, and a missing ver must stay absent.
  auto empty = route("<iq type='result' id='r1'><query xmlns='jabber:iq:roster'/></iq>");
  ASSERT_TRUE(empty.roster_replace.has_value());
  EXPECT_TRUE(empty.roster_replace->empty());
  EXPECT_FALSE(empty.roster_version.has_value());

  auto full = route(
      "<iq type='result' id='r2' to='juliet@example.com/balcony'><query "
      "xmlns='jabber:iq:roster' ver='v2'><item jid='romeo@example.net'/></query></iq>");
  ASSERT_EQ(full.roster_replace->size(), 1u);
  // The item has no subscription attribute, which reads as None.
  EXPECT_EQ(full.roster_replace->at(0).subscription, Subscription::None);
  EXPECT_EQ(full.roster_version, "v2");
  EXPECT_TRUE(full.replies.empty());

  // Neither stanza names a sender, so the sender check is not what rejects them: the first has no
  // query, and the second has an item without a jid, which spoils the whole roster.
  EXPECT_TRUE(route("<iq type='result' id='r3'/>").empty());
  EXPECT_TRUE(route("<iq type='result' id='r4'><query xmlns='jabber:iq:roster'><item/></query>"
                    "</iq>")
                  .empty());
}

TEST(InboundIqTest, RosterResultOnlyFromTheOwnServer) {
  struct Case {
    const char* from;
    bool replaces;
  };
  // The last address begins with the own JID, so a comparison by prefix would wrongly accept it.
  const Case cases[] = {
      {"juliet@example.com", true},  {"juliet@example.com/desktop", true},
      {"JULIET@example.com", true},  // the same JID once normalised
      {"eve@evil.example/r", false}, {"eve@evil.example", false},
      {"example.com", false},        {"juliet@example.com.evil.example", false},
  };
  for (const auto& c : cases) {
    // The query has a version but no items, so acceptance shows in whether the optionals are set,
    // not in their contents.
    auto outcome = route(std::string("<iq type='result' id='r1' from='") + c.from +
                         "'><query xmlns='jabber:iq:roster' ver='v9'/></iq>");
    EXPECT_EQ(outcome.roster_replace.has_value(), c.replaces) << c.from;
    EXPECT_EQ(outcome.roster_version.has_value(), c.replaces) << c.from;
  }
}

}  // namespace
}  // namespace tessarin_proto::engine::inbound::iq
