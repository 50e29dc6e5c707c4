#include "tessarin_proto/engine/outbound.hpp"

#include <gtest/gtest.h>

#include "tessarin_proto/engine/inbound/iq.hpp"
#include "xmpp/xep/0115_caps.hpp"

namespace tessarin_proto::engine::outbound {
namespace {

const std::array<std::uint8_t, 20> kPhoto{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0, 0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0, 0xff};

TEST(BuildPresence, AvailableCarriesCapsAvatarShowStatusPriorityAndIdle) {
  const struct {
    PresenceDetails details;
    std::string_view tail;
  } cases[] = {
      {{}, R"(<x xmlns="vcard-temp:x:update"><photo/></x><priority>0</priority>)"},
      {{.status = "", .show = xmpp::PresenceShow::Xa},
       R"(<x xmlns="vcard-temp:x:update"><photo/></x><show>xa</show><priority>0</priority>)"},
      {{.status = "On my way",
        .idle_since = 0,
        .photo = kPhoto,
        .show = xmpp::PresenceShow::Away,
        .priority = -1},
       R"(<x xmlns="vcard-temp:x:update"><photo>0123456789abcdef0000000000000000000000ff</photo>)"
       R"(</x><show>away</show><status>On my way</status><priority>-1</priority>)"
       R"(<idle xmlns="urn:xmpp:idle:1" since="1970-01-01T00:00:00Z"/>)"},
  };
  const std::string caps = R"(<c xmlns="http://jabber.org/protocol/caps" hash="sha-1" )"
                           R"(node="https://tessarin.quarrystone.org" ver=")" +
                           caps_ver() + R"("/>)";
  for (const auto& c : cases) {
    EXPECT_EQ(build_presence(true, c.details).to_string(),
              R"(<presence xmlns="jabber:client">)" + caps + std::string(c.tail) + "</presence>");
  }
  EXPECT_EQ(build_presence(false, cases[2].details).to_string(),
            R"(<presence xmlns="jabber:client" type="unavailable"/>)");
}

TEST(CapsVer, HashesTheIdentityAndTheAdvertisedFeatures) {
  // The example of XEP-0115 section 5.2.
  EXPECT_EQ(xmpp::xep::caps::sha1_ver(
                {{"client", "pc", "", "Exodus 0.9.1"}},
                {"http://jabber.org/protocol/muc", "http://jabber.org/protocol/disco#info",
                 "http://jabber.org/protocol/disco#items", "http://jabber.org/protocol/caps"}),
            "QgayPKawpkPSDYmwT/WM94uAlu0=");
  auto features = inbound::iq::client_features();
  EXPECT_EQ(caps_ver(), xmpp::xep::caps::sha1_ver({{"client", "phone", "en", "Tessarin"}},
                                                  {features.rbegin(), features.rend()}));
}

}  // namespace
}  // namespace tessarin_proto::engine::outbound
