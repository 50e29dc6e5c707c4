/*
 * Tests channel addresses from construction through both URI parsers to link collection in text,
 * and the mapping of node types to kinds. Expected values come from the two helpers below, which
 * fill the variant directly, so they do not depend on the make function under test.
 */
#include "tessarin_core/channel.hpp"

#include <gtest/gtest.h>

namespace {
namespace channel_test {

using namespace tessarin_core::channel;
using Address = ChannelAddress;

Address blog(std::string jid) {
  return Address{Address::Blog{std::move(jid)}};
}
Address community(std::string service, std::string node) {
  return Address{Address::Community{std::move(service), std::move(node)}};
}

TEST(ChannelAddress, MakeAndDisplayName) {
  EXPECT_EQ(Address::make("a@b", ""), blog("a@b"));
  // The microblog node makes a Blog even of a service name without an @.
  EXPECT_EQ(Address::make("pubsub.x", "urn:xmpp:microblog:0"), blog("pubsub.x"));
  EXPECT_EQ(Address::make("pubsub.x", "news"), community("pubsub.x", "news"));
  EXPECT_EQ(blog("alice@x").display_name(), "alice");
  EXPECT_EQ(blog("x.example").display_name(), "x.example");
  EXPECT_EQ(blog("@x").display_name(), "");
  EXPECT_EQ(community("pubsub.x", "news").display_name(), "news");
  EXPECT_EQ(blog("a@b").debug_string(), R"(Blog { jid: "a@b" })");
  EXPECT_EQ(community("s", "n\"").debug_string(), R"(Community { service: "s", node: "n\"" })");
}

TEST(ChannelAddress, UrisRoundTrip) {
  EXPECT_EQ(blog("a@b").to_uri(), "xmpp:a%40b?pubsub;node=urn%3Axmpp%3Amicroblog%3A0");
  // The second node contains the separators ? and ; and the third address a space and a two-byte
  // UTF-8 character, so the round trip holds only if encoding and decoding agree on them.
  for (const auto& address : {blog("a@b"), community("pubsub.x", "news & views/2024?;#"),
                              community("s p", "n\xC3\xA9")}) {
    EXPECT_EQ(Address::parse_uri(address.to_uri()), address) << address.to_uri();
    // The lenient parser must also read what to_uri writes.
    EXPECT_EQ(Address::parse_link(address.to_uri()), address) << address.to_uri();
  }
  EXPECT_EQ(Address::parse_uri("XMPP:a?pubsub;node=n"), std::nullopt);
  // parse_uri takes an empty node or service, both of which parse_link refuses in the next test.
  EXPECT_EQ(Address::parse_uri("xmpp:svc?pubsub;node="), blog("svc"));
  EXPECT_EQ(Address::parse_uri("xmpp:?pubsub;node=n"), community("", "n"));
  EXPECT_EQ(Address::parse_uri("xmpp:svc?pubsub;node=a;b=c"), community("svc", "a;b=c"));
  EXPECT_EQ(Address::parse_uri("xmpp:svc?pubsub;node=%zz"), std::nullopt);
  EXPECT_EQ(Address::parse_uri("xmpp:svc?join"), std::nullopt);
}

TEST(ChannelAddress, ParseLink) {
  // Parts before the node are skipped, and the first of two nodes wins.
  EXPECT_EQ(Address::parse_link("xmpp:svc?pubsub;action=subscribe;node=news;node=x"),
            community("svc", "news"));
  EXPECT_EQ(Address::parse_link("xmpp:svc?;node=news"), community("svc", "news"));
  // The node may come unescaped; its colons are no separators.
  EXPECT_EQ(Address::parse_link("xmpp:a@b?;node=urn:xmpp:microblog:0"), blog("a@b"));
  EXPECT_EQ(Address::parse_link("xmpp:svc?pubsub"), std::nullopt);
  EXPECT_EQ(Address::parse_link("xmpp:svc?join;node=news"), std::nullopt);
  EXPECT_EQ(Address::parse_link("xmpp:svc?pubsub;item=1"), std::nullopt);
  EXPECT_EQ(Address::parse_link("xmpp:svc"), std::nullopt);
  EXPECT_EQ(Address::parse_link("xmpp:?pubsub;node=news"), std::nullopt);
  EXPECT_EQ(Address::parse_link("xmpp:svc?pubsub;node="), std::nullopt);
}

TEST(ChannelAddress, LinkedChannels) {
  EXPECT_TRUE(linked_channels("nothing here").empty());
  // Once the full stop and the exclamation mark are trimmed, both links name the same channel and
  // give one entry.
  EXPECT_EQ(linked_channels("see xmpp:svc?pubsub;node=news. And xmpp:svc?pubsub;node=news!"),
            std::vector<Address>{community("svc", "news")});
  // The closing brackets end the links, so two links can stand together without white space.
  EXPECT_EQ(linked_channels("(xmpp:svc?pubsub;node=a)[xmpp:a@b?;node=urn:xmpp:microblog:0]"),
            (std::vector<Address>{community("svc", "a"), blog("a@b")}));
  // The bytes E3 80 80 are U+3000, an ideographic space, which ends the first link; the trailing
  // ":," is trimmed from the second.
  EXPECT_EQ(linked_channels("xmpp:svc?pubsub;node=a\xE3\x80\x80xmpp:svc?pubsub;node=b:,"),
            (std::vector<Address>{community("svc", "a"), community("svc", "b")}));
  EXPECT_EQ(linked_channels("xmpp:svc?join xmpp:"), std::vector<Address>{});
}

TEST(ChannelNodeKind, FromPubsubType) {
  using tessarin_core::enums::from_protocol;
  EXPECT_EQ(from_protocol<ChannelNodeKind>("urn:xmpp:spaces:0"), ChannelNodeKind::Space);
  EXPECT_EQ(from_protocol<ChannelNodeKind>(""), ChannelNodeKind::Default);
  // The whole text must match, so another version of the spaces namespace falls back to Default.
  EXPECT_EQ(from_protocol<ChannelNodeKind>("urn:xmpp:spaces:1"), ChannelNodeKind::Default);
}

}  // namespace channel_test
}  // namespace
