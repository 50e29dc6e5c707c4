// The client name of a contact's resource against Prosody with independent peers (slixmpp)
// that announce their capabilities: asked of a resource that speaks the software version
// protocol, stored and published while the resource is online, answered from the store next
// time; nothing for a resource without the protocol or one that went away.

#include <string>

#include <gtest/gtest.h>

#include "actor_support.hpp"
#include "proto/live_client.hpp"
#include "tessarin_session/actor/client_name.hpp"
#include "xmpp/xep/0115_caps.hpp"

namespace tessarin_test::session {
namespace {
namespace actor_client_name_test {

using proto::query_text;
using tessarin_session::actor::XmppActor;
using tessarin_session::actor::client_name::ResolvedClientName;

constexpr std::string_view kAccount = "kate@localhost";

// A contact's online resource as its presence announced it.
struct Announced {
  std::string resource;
  std::string ver;
};

class ActorClientNameTest : public SessionProsodySuite {
 protected:
  static void SetUpTestSuite() { start_server({"kate", "leo", "mia", "nora"}, kPassword); }

  // Subscribes to the contact (the peer grants it) and reads the capabilities of its presence.
  static std::optional<Announced> subscribe(SessionHarness& session, const std::string& bare) {
    session.on_actor([&](XmppActor& actor) {
      ASSERT_TRUE(actor.conn.sender->send_stanza(
          xmpp::Element::parse("<presence xmlns='jabber:client' to='" + bare +
                               "' type='subscribe'/>")
              .value()));
    });
    std::optional<Announced> announced;
    (void)rt::test_support::eventually(
        [&] {
          for (const auto& routed : session.route().routed()) {
            auto presence = xmpp::Element::parse(routed.xml);
            if (!presence || presence->name() != "presence" || presence->attr("type")) continue;
            const std::string from(presence->attr("from").value_or(""));
            const auto* caps = presence->child("c", xmpp::xep::caps::kNs);
            if (!from.starts_with(bare + "/") || !caps) continue;
            announced = Announced{from.substr(bare.size() + 1),
                                  std::string(caps->attr("ver").value_or(""))};
            return true;
          }
          return false;
        },
        kPatience);
    return announced;
  }

  static std::optional<ResolvedClientName> resolve(SessionHarness& session, const std::string& bare,
                                                   const Announced& announced) {
    auto sender = session.on_actor([](XmppActor& actor) { return *actor.conn.sender; });
    return rt::test_support::block_on(
        session.executor(), tessarin_session::actor::client_name::resolve(
                                std::string(kAccount), bare, announced.resource, announced.ver,
                                std::move(sender), session.address()));
  }

  static void set_online(const std::string& bare, const std::string& resource) {
    exec_sql("INSERT OR REPLACE INTO contact_presence (account, jid, resource, status) VALUES ('" +
             std::string(kAccount) + "', '" + bare + "', '" + resource + "', 'available')");
  }

  static std::optional<std::string> stored_name(const std::string& bare) {
    return query_text(
        "SELECT app_name || '|' || app_version || '|' || coalesce(os, '') FROM software_version"
        " WHERE account = 'kate@localhost' AND jid = '" +
        bare + "'");
  }
};

TEST_F(ActorClientNameTest, AResourceThatSpeaksTheProtocolGetsItsNameStoredAndPublished) {
  SlixPeer leo = peer("leo", {{"version", "Leo Client"}});
  SlixPeer mia = peer("mia", {{"caps", true}});
  SlixPeer nora = peer("nora", {{"version", "Nora Client"}});
  SessionHarness session(reach());
  ASSERT_TRUE(log_in(session, "kate"));
  const auto leo_at = subscribe(session, "leo@localhost");
  const auto mia_at = subscribe(session, "mia@localhost");
  const auto nora_at = subscribe(session, "nora@localhost");
  ASSERT_TRUE(leo_at && mia_at && nora_at);

  // Asked while the session keeps no presence of the resource: the name is stored, nothing
  // is published. The capabilities verified and are kept for the account.
  EXPECT_EQ(resolve(session, "leo@localhost", *leo_at), std::nullopt);
  EXPECT_EQ(stored_name("leo@localhost"), "Leo Client|1.0|Peer OS");
  EXPECT_EQ(query_text("SELECT count(*) FROM entity_caps WHERE account = 'kate@localhost' AND "
                       "ver = '" +
                       leo_at->ver + "' AND feature = 'jabber:iq:version'"),
            "1");

  // Online now, and the peer gone: the stored name answers without asking it.
  leo.quit();
  ASSERT_TRUE(leo.wait_for([](const auto& events) {
    return std::ranges::any_of(events, [](const auto& e) { return e["event"] == "disconnected"; });
  }));
  set_online("leo@localhost", leo_at->resource);
  const auto resolved = resolve(session, "leo@localhost", *leo_at);
  ASSERT_EQ(resolved, (ResolvedClientName{"leo@localhost", leo_at->resource, "Leo Client"}));
  tessarin_session::actor::client_name::publish(session.bus(), resolved);
  ASSERT_TRUE(session.wait_for_events([](const auto& events) {
    return !events.template of<tessarin_proto::events::PresenceUpdated>().empty();
  }));
  const auto update = session.events().of<tessarin_proto::events::PresenceUpdated>()[0].update;
  EXPECT_EQ(update, (tessarin_core::models::PresenceUpdate{.jid = "leo@localhost",
                                                           .resource = leo_at->resource,
                                                           .status = "available",
                                                           .client_name = "Leo Client"}));

  // Capabilities without the protocol: nothing asked, nothing stored.
  set_online("mia@localhost", mia_at->resource);
  EXPECT_EQ(resolve(session, "mia@localhost", *mia_at), std::nullopt);
  EXPECT_EQ(stored_name("mia@localhost"), std::nullopt);

  // A resource gone before its capabilities were learnt: no name.
  nora.quit();
  ASSERT_TRUE(nora.wait_for([](const auto& events) {
    return std::ranges::any_of(events, [](const auto& e) { return e["event"] == "disconnected"; });
  }));
  set_online("nora@localhost", nora_at->resource);
  EXPECT_EQ(resolve(session, "nora@localhost", *nora_at), std::nullopt);
  EXPECT_EQ(stored_name("nora@localhost"), std::nullopt);
  mia.quit();
}

}  // namespace actor_client_name_test
}  // namespace
}  // namespace tessarin_test::session
