// Parsing xmpp: addresses into the intents the pages act on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessarin/gui/xmpp_uri_router.hpp"

namespace {
namespace xmpp_uri_router_test {

using tessarin::gui::xmpp_uri_router::parse_xmpp_uri;
using tessarin::gui::xmpp_uri_router::RouteIntent;
using tessarin::gui::xmpp_uri_router::TessarinXmppUriRouter;
using Action = tessarin_core::enums::XmppUriAction;

// Table-driven: each row pairs an address with the whole intent expected, so a value landing in
// the wrong field fails just as a missing one does.
TEST(XmppUriRouter, ParsesAddressesIntoIntents) {
  struct UriCase {
    std::string uri;
    // Fields a row leaves out keep their defaults, so {} stands for a rejected address. Designated
    // initializers must follow the declaration order in RouteIntent, with type before node.
    RouteIntent intent;
  };
  // Rejected addresses come first: wrong schemes, cut or non-hex escapes, a lone %FF byte that is
  // not UTF-8, and text that is no JID. Among the accepted rows, "?;name=x" has an empty type yet
  // still yields its name; "BODY=a=b+c" splits at the first '=' and keeps its '+'; and
  // "body=bad%2" is passed over, so "good" becomes the body.
  const std::vector<UriCase> cases{
      {"xmpp:", {}},
      {"xmpp", {}},
      {"tessarin://chat/romeo@montague.lit", {}},
      {"https://montague.lit", {}},
      {"xmpp:romeo@montague.lit%", {}},
      {"xmpp:romeo@montague.lit%4", {}},
      {"xmpp:romeo%zz@montague.lit", {}},
      {"xmpp:romeo%FF@montague.lit", {}},
      {"xmpp:@@", {}},
      {"xmpp:romeo@montague.lit", {.valid = true, .jid = "romeo@montague.lit"}},
      {"XMPP:romeo@montague.lit/orchard", {.valid = true, .jid = "romeo@montague.lit/orchard"}},
      {"XmPp:r%C3%B6meo@montague.lit?ROSTER",
       {.valid = true, .jid = "römeo@montague.lit", .action = Action::Roster}},
      {"xmpp:romeo@montague.lit?dance;name=x",
       {.valid = true, .jid = "romeo@montague.lit", .action = Action::Unknown, .name = "x"}},
      {"xmpp:romeo@montague.lit?;name=x",
       {.valid = true, .jid = "romeo@montague.lit", .name = "x"}},
      {"xmpp:romeo@montague.lit?roster;name=Romeo%20Montague;group=Friends",
       {.valid = true,
        .jid = "romeo@montague.lit",
        .action = Action::Roster,
        .name = "Romeo Montague",
        .group = "Friends"}},
      {"xmpp:romeo@montague.lit?roster;name=;name=Second;name=Third",
       {.valid = true, .jid = "romeo@montague.lit", .action = Action::Roster, .name = "Second"}},
      {"xmpp:romeo@montague.lit?message;TYPE=ChAt;BODY=a=b+c;type=normal",
       {.valid = true,
        .jid = "romeo@montague.lit",
        .action = Action::Message,
        .body = "a=b+c",
        .type = "chat"}},
      {"xmpp:romeo@montague.lit?message;body=bad%2;body=good;subject;thread=t",
       {.valid = true, .jid = "romeo@montague.lit", .action = Action::Message, .body = "good"}},
      {"xmpp:pubsub.montague.lit?pubsub;action=subscribe;node=princely%2Fmusings",
       {.valid = true,
        .jid = "pubsub.montague.lit",
        .action = Action::PubSub,
        .node = "princely/musings"}},
      {"xmpp:room@conference.montague.lit?join",
       {.valid = true, .jid = "room@conference.montague.lit", .action = Action::Join}},
  };
  // EXPECT checks let the remaining fields and rows run after a mismatch, and the streamed address
  // tells which row failed.
  for (const UriCase& c : cases) {
    RouteIntent got = parse_xmpp_uri(c.uri);
    EXPECT_EQ(got.valid, c.intent.valid) << c.uri;
    EXPECT_EQ(got.jid, c.intent.jid) << c.uri;
    EXPECT_EQ(got.action, c.intent.action) << c.uri;
    EXPECT_EQ(got.name, c.intent.name) << c.uri;
    EXPECT_EQ(got.group, c.intent.group) << c.uri;
    EXPECT_EQ(got.body, c.intent.body) << c.uri;
    EXPECT_EQ(got.type, c.intent.type) << c.uri;
    EXPECT_EQ(got.node, c.intent.node) << c.uri;
  }
}

TEST(XmppUriRouter, TheMapAlwaysHoldsTheEightKeys) {
  TessarinXmppUriRouter router;
  // One rejected and one accepted address, since the keys must be there in both cases.
  for (const char* uri : {"nonsense", "xmpp:juliet@capulet.lit?subscribe"}) {
    QVariantMap map = router.parse(uri);
    // QVariantMap keeps its keys sorted, so the expected list is alphabetical and not in the order
    // route_intent_map inserts them.
    EXPECT_EQ(map.keys(),
              (QStringList{"action", "body", "group", "jid", "name", "node", "type", "valid"}));
  }
  // The number is written out on purpose: reordering XmppUriAction would change what QML receives,
  // and this line would catch it.
  EXPECT_EQ(router.parse("xmpp:juliet@capulet.lit?subscribe")["action"].toInt(), 4);
  // A missing key would also read as 0 here; the key check above is what rules that out.
  EXPECT_EQ(router.parse("nonsense")["action"].toInt(), 0);
}

}  // namespace xmpp_uri_router_test
}  // namespace
