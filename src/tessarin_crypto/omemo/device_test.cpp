#include "tessarin_crypto/omemo/device.hpp"

#include <gtest/gtest.h>

namespace {
namespace device_test {

using namespace tessarin_crypto::omemo::device;

TEST(SceContentFilter, KeepsWhatTheEnvelopeMayCarry) {
  struct FilterCase {
    const char* name;
    const char* ns;
    bool kept;
  };
  const FilterCase cases[] = {
      {"body", "jabber:client", false},
      {"body", "urn:example:other", true},
      {"store", "urn:xmpp:hints", false},
      {"origin-id", "urn:xmpp:sid:0", false},
      {"encryption", "urn:xmpp:eme:0", false},
      {"addresses", "http://jabber.org/protocol/address", false},
      {"occupant-id", "urn:xmpp:occupant-id:0", false},
      {"delay", "urn:xmpp:delay", true},
      {"x", "http://jabber.org/protocol/muc#user", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_sce_content_child(xmpp::Element(c.name, c.ns)), c.kept) << c.name << " " << c.ns;
  }
}

TEST(OmemoNamespaces, ParseExactly) {
  EXPECT_EQ(parse_namespace("urn:xmpp:omemo:2"), OmemoNamespace::Omemo2);
  EXPECT_EQ(parse_namespace("eu.siacs.conversations.axolotl"), OmemoNamespace::Legacy);
  EXPECT_EQ(parse_namespace("urn:xmpp:omemo:2 "), std::nullopt);
  EXPECT_EQ(namespace_uri(true), "urn:xmpp:omemo:2");
}

}  // namespace device_test
}  // namespace
