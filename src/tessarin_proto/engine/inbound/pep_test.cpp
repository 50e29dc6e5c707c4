#include "tessarin_proto/engine/inbound/pep.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "tessarin_proto/engine/inbound/test_support.hpp"

namespace tessarin_proto::engine::inbound::pep {
namespace {

using tessarin_core::channel::ChannelAddress;
using tessarin_core::enums::NotificationSetting;
using test_support::stanza;

// The bare address treated as the own account. A sender must equal it after its resource is
// removed to count as own.
constexpr std::string_view kOwn = "juliet@capulet.lit";

// An event message from `from` whose items notification of `node` holds `items`.
std::optional<InboundOutcome> route(std::string_view from, std::string_view node,
                                    std::string_view items) {
  // The arguments are pasted into the XML unescaped, so the node must not contain a single quote
  // and the items must be well-formed XML.
  return route_pep_event(
      stanza(std::string("<message from='") + std::string(from) +
             "' to='juliet@capulet.lit/balcony'><event "
             "xmlns='http://jabber.org/protocol/pubsub#event'><items node='" +
             std::string(node) + "'>" + std::string(items) + "</items></event></message>"),
      kOwn);
}

TEST(PepTest, MessagesWithoutItemsNotificationAreNotClaimed) {
  // A purge is an event too, but it has no items element, so there is nothing to route.
  EXPECT_FALSE(route_pep_event(
      stanza("<message from='romeo@montague.lit'><event "
             "xmlns='http://jabber.org/protocol/pubsub#event'><purge node='princely_musings'/>"
             "</event></message>"),
      kOwn));
  // The items notification is present here, so the missing sender alone makes the router decline
  // the message.
  EXPECT_FALSE(route_pep_event(
      stanza("<message><event xmlns='http://jabber.org/protocol/pubsub#event'><items "
             "node='urn:xmpp:avatar:metadata'/></event></message>"),
      kOwn));
  EXPECT_FALSE(route_pep_event(stanza("<message from='a@b'><body>hi</body></message>"), kOwn));
}

TEST(PepTest, BookmarksOnlyFromTheOwnAccount) {
  // The items are a full bookmark, one without an id and one with only an id. Two retractions
  // follow, the first of them with an empty id.
  const char* kItems =
      "<item id='theplay@conference.shakespeare.lit'>"
      "<conference xmlns='urn:xmpp:bookmarks:1' name='The Play&apos;s the Thing' "
      "autojoin='true'><nick>JC</nick><password>secret</password><extensions>"
      "<pinned xmlns='urn:xmpp:bookmarks-pinning:0'/>"
      "<notify xmlns='urn:xmpp:notification-settings:1'><never/>"
      "<on-mention identity-category='client' identity-type='phone'/></notify>"
      "</extensions></conference></item>"
      "<item><conference xmlns='urn:xmpp:bookmarks:1'/></item>"
      "<item id='orchard@conference.shakespeare.lit'><conference "
      "xmlns='urn:xmpp:bookmarks:1'/></item>"
      "<retract id=''/><retract id='gone@conference.shakespeare.lit'/>";
  auto own = route("juliet@capulet.lit", "urn:xmpp:bookmarks:1", kItems);
  ASSERT_TRUE(own);
  // Three items were sent, and the one without an id is dropped because no room could be named for
  // it.
  ASSERT_EQ(own->bookmarks.size(), 2u);
  const auto& play = own->bookmarks[0];
  EXPECT_EQ(play.room_jid, "theplay@conference.shakespeare.lit");
  EXPECT_EQ(play.name, "The Play's the Thing");
  EXPECT_EQ(play.nick, "JC");
  EXPECT_TRUE(play.autojoin);
  EXPECT_TRUE(play.pinned);
  // The settings contain a general never and a mention rule for phone clients. The expected value
  // shows that the rule for the client's own identity wins over the general one.
  EXPECT_EQ(play.notification_setting, NotificationSetting::OnMention);
  // The pinned element is gone because it was turned into the flag checked above, while the notify
  // element is kept in full.
  EXPECT_EQ(play.extensions,
            "<extensions xmlns=\"urn:xmpp:bookmarks:1\"><notify "
            "xmlns=\"urn:xmpp:notification-settings:1\"><never/><on-mention "
            "identity-category=\"client\" identity-type=\"phone\"/></notify></extensions>");
  // A conference without attributes gives empty texts, no notification setting and both flags
  // false.
  const auto& orchard = own->bookmarks[1];
  EXPECT_EQ(orchard, (BookmarkRef{std::nullopt, "orchard@conference.shakespeare.lit", "", "", "",
                                  false, false}));
  EXPECT_EQ(own->bookmark_retractions, std::vector<std::string>{"gone@conference.shakespeare.lit"});

  auto forged = route("romeo@montague.lit", "urn:xmpp:bookmarks:1", kItems);
  // The outcome exists but is empty: the message was claimed, yet nothing in it was accepted from
  // this sender.
  ASSERT_TRUE(forged);
  EXPECT_TRUE(forged->empty());
}

TEST(PepTest, DisplayedPositionsOnlyFromTheOwnAccount) {
  const char* kItems =
      "<item id='romeo@montague.lit'><displayed xmlns='urn:xmpp:mds:displayed:0'>"
      "<stanza-id xmlns='urn:xmpp:sid:0' by='juliet@capulet.lit' id='ca21deaf'/></displayed>"
      "</item><item id='nurse@capulet.lit'><displayed xmlns='urn:xmpp:mds:displayed:0'>"
      "<stanza-id xmlns='urn:xmpp:sid:0' by='juliet@capulet.lit' id=''/></displayed></item>";
  auto own = route("juliet@capulet.lit", "urn:xmpp:mds:displayed:0", kItems);
  ASSERT_TRUE(own);
  // Only the first position is expected, because the stanza id in the nurse's item is empty.
  EXPECT_EQ(own->mds_updates, (std::vector<markers::MdsRef>{{"romeo@montague.lit", "ca21deaf"}}));
  // The sender carries a resource this time; its bare address still differs from the own account,
  // so the positions are ignored.
  auto forged = route("romeo@montague.lit/orchard", "urn:xmpp:mds:displayed:0", kItems);
  ASSERT_TRUE(forged);
  EXPECT_TRUE(forged->empty());
}

TEST(PepTest, Avatars) {
  auto metadata = route(
      "romeo@montague.lit/orchard", "urn:xmpp:avatar:metadata",
      "<item id='111F4B3C50D7B0DF729D299BC6F8E9EF9066971F'>"
      "<metadata xmlns='urn:xmpp:avatar:metadata'>"
      "<info bytes='12345' width='64' height='64' id='111F4B3C50D7B0DF729D299BC6F8E9EF9066971F' "
      "type='image/png' url='http://avatars.example.org/happy.png'/>"
      "<info bytes='23456' id='222F4B3C50D7B0DF729D299BC6F8E9EF9066971F' type='image/gif'/>"
      "</metadata></item>");
  ASSERT_TRUE(metadata);
  // Of the two images offered, the GIF without a URL is selected over the PNG that has one. Its id
  // arrives in uppercase hex and is expected in lowercase, and the contact is expected without the
  // resource.
  EXPECT_EQ(metadata->avatars, (std::vector<AvatarRef>{{"romeo@montague.lit",
                                                        "222f4b3c50d7b0df729d299bc6f8e9ef9066971f",
                                                        "image/gif", std::nullopt, std::nullopt}}));

  // Metadata without any info element means the avatar was removed, so the contact is listed as a
  // removal and no avatar is added.
  auto removed = route("romeo@montague.lit", "urn:xmpp:avatar:metadata",
                       "<item id='current'><metadata xmlns='urn:xmpp:avatar:metadata'/></item>");
  EXPECT_EQ(removed->avatar_removals, std::vector<std::string>{"romeo@montague.lit"});
  EXPECT_TRUE(removed->avatars.empty());

  // The base64 text contains a line break, which the decoder has to tolerate: iVBO gives 89 50 4e
  // and Rw== gives 47. The second item is not base64 and is skipped without losing the first.
  auto data = route("romeo@montague.lit", "urn:xmpp:avatar:data",
                    "<item id='abc'><data xmlns='urn:xmpp:avatar:data'>iVBO\nRw==</data></item>"
                    "<item id='bad'><data xmlns='urn:xmpp:avatar:data'>!!</data></item>");
  ASSERT_EQ(data->avatars.size(), 1u);
  EXPECT_EQ(data->avatars[0].avatar_id, "abc");
  EXPECT_EQ(data->avatars[0].data, (std::vector<std::uint8_t>{0x89, 0x50, 0x4e, 0x47}));
}

TEST(PepTest, OmemoDeviceLists) {
  // An item whose device list is empty is discarded when it comes from a contact.
  auto contact_empty = route("romeo@montague.lit", "urn:xmpp:omemo:2:devices",
                             "<item id='current'><devices xmlns='urn:xmpp:omemo:2'/></item>");
  ASSERT_TRUE(contact_empty);
  EXPECT_TRUE(contact_empty->empty());

  // The same lack of devices is reported for the own account. There are no items but one
  // retraction, so a list with zero devices is expected.
  auto own_retract =
      route("juliet@capulet.lit", "urn:xmpp:omemo:2:devices", "<retract id='current'/>");
  ASSERT_EQ(own_retract->omemo_devicelists.size(), 1u);
  EXPECT_TRUE(own_retract->omemo_devicelists[0].devices.empty());
  EXPECT_TRUE(own_retract->omemo_devicelists[0].omemo2);

  // Of the three ids, 12345 is taken as it is, x is not a number and is dropped, and +007 is read
  // as 7. The label on the first device is not expected in the result of the legacy format.
  auto legacy = route("romeo@montague.lit", "eu.siacs.conversations.axolotl.devicelist",
                      "<item id='current'><list xmlns='eu.siacs.conversations.axolotl'>"
                      "<device id='12345' label='phone'/><device id='x'/><device id='+007'/>"
                      "</list></item>");
  ASSERT_EQ(legacy->omemo_devicelists.size(), 1u);
  const auto& list = legacy->omemo_devicelists[0];
  EXPECT_FALSE(list.omemo2);
  EXPECT_EQ(list.contact, "romeo@montague.lit");
  EXPECT_EQ(list.devices,
            (std::vector<xmpp::xep::omemo::DeviceEntry>{{12345, {}, {}}, {7, {}, {}}}));
}

TEST(PepTest, ContactLocations) {
  // The five items cover, in order, a missing payload, an empty location, a full location, a
  // complete encryption envelope and an envelope without the by attribute. All five must appear in
  // the outcome, in the same order.
  auto outcome = route(
      "romeo@montague.lit", "http://jabber.org/protocol/geoloc",
      "<item id='a'/>"
      "<item id='b'><geoloc xmlns='http://jabber.org/protocol/geoloc'/></item>"
      "<item id='c'><geoloc xmlns='http://jabber.org/protocol/geoloc'><lat>45.44</lat>"
      "<lon>12.33</lon><locality>Venice</locality></geoloc></item>"
      "<item id='d'><encrypted xmlns='urn:xmpp:pte:0' by='romeo@montague.lit' "
      "type='urn:xmpp:omemo:2'><encrypted xmlns='urn:xmpp:omemo:2'/></encrypted></item>"
      "<item id='e'><encrypted xmlns='urn:xmpp:pte:0' type='urn:xmpp:omemo:2'><x/></encrypted>"
      "</item>");
  ASSERT_TRUE(outcome);
  const auto& locations = outcome->contact_locations;
  ASSERT_EQ(locations.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<ContactLocationPayload::Unusable>(locations[0].payload.value));
  EXPECT_TRUE(std::holds_alternative<ContactLocationPayload::Empty>(locations[1].payload.value));
  const auto& place = std::get<tessarin_core::models::GeoLocation>(locations[2].payload.value);
  EXPECT_DOUBLE_EQ(place.latitude, 45.44);
  EXPECT_EQ(place.locality, "Venice");
  // An encrypted location is passed on as its envelope; routing does not decrypt it.
  EXPECT_EQ(std::get<xmpp::xep::pte::PteEncrypted>(locations[3].payload.value).type_,
            "urn:xmpp:omemo:2");
  EXPECT_TRUE(std::holds_alternative<ContactLocationPayload::Unusable>(locations[4].payload.value));
  EXPECT_EQ(locations[2].item_id, "c");
  EXPECT_EQ(locations[2].contact, "romeo@montague.lit");
}

TEST(PepTest, FollowListsAndChannels) {
  // The second subscription names no server and is dropped, so two of the three items remain.
  const char* kFollows =
      "<item id='x1'><subscription xmlns='urn:xmpp:pubsub:subscription:0' "
      "server='pubsub.shakespeare.lit' node='news'><title>News</title></subscription></item>"
      "<item id='x2'><subscription xmlns='urn:xmpp:pubsub:subscription:0' node='n'/></item>"
      "<item id='x3'><subscription xmlns='urn:xmpp:pubsub:subscription:0' "
      "server='romeo@montague.lit' node='urn:xmpp:microblog:0'/></item>"
      "<retract id='x0'/>";
  auto own = route("juliet@capulet.lit", "urn:xmpp:pubsub:subscription", kFollows);
  ASSERT_EQ(own->followed_channels.size(), 2u);
  EXPECT_EQ(own->followed_channels[0].title, "News");
  EXPECT_EQ(own->followed_channels[1].address, ChannelAddress::make("romeo@montague.lit", ""));
  EXPECT_EQ(own->unfollowed_channels, std::vector<std::string>{"x0"});
  // The same items from a contact are reported as discovered channels, and the own follow list
  // must stay untouched.
  auto contact = route("romeo@montague.lit", "urn:xmpp:pubsub:subscription", kFollows);
  EXPECT_EQ(contact->discovered_channels.size(), 2u);
  EXPECT_TRUE(contact->followed_channels.empty());

  // An event with nothing but retractions still produces a batch. The empty id is filtered out,
  // leaving p1.
  auto retracted = route("pubsub.shakespeare.lit", "news", "<retract id='p1'/><retract id=''/>");
  ASSERT_EQ(retracted->channel_items.size(), 1u);
  EXPECT_EQ(retracted->channel_items[0].address,
            ChannelAddress::make("pubsub.shakespeare.lit", "news"));
  EXPECT_EQ(retracted->channel_items[0].retracted_ids, std::vector<std::string>{"p1"});
  EXPECT_TRUE(retracted->channel_items[0].announced_ids.empty());

  // The avatar item is expected twice, as an avatar update and as an announced id, since it has no
  // payload. The item without an id is ignored.
  auto announced = route("romeo@montague.lit", "urn:xmpp:microblog:0",
                         "<item id='urn:xmpp:avatar:metadata'/><item id='post-1'/><item/>");
  EXPECT_EQ(announced->channel_avatar_updates,
            std::vector<ChannelAddress>{ChannelAddress::make("romeo@montague.lit", "")});
  ASSERT_EQ(announced->channel_items.size(), 1u);
  EXPECT_EQ(announced->channel_items[0].announced_ids,
            (std::vector<std::string>{"urn:xmpp:avatar:metadata", "post-1"}));
  EXPECT_TRUE(announced->channel_items[0].posts.empty());
  // The expected text is built from the parsed address, so the test does not depend on how a
  // channel URI is written.
  EXPECT_TRUE(base::log::LogCapture::instance().contains(
      announced->channel_items[0].address.to_uri() +
      " announced items without payload: [\"urn:xmpp:avatar:metadata\", \"post-1\"]"));

  // A notification without items or retractions is claimed but must not create an empty batch.
  EXPECT_TRUE(route("pubsub.shakespeare.lit", "news", "")->empty());
}

TEST(PepTest, ChannelItemsWithEntriesArePosts) {
  // Only p1 is a readable entry with an id. The payload of p2 has a foreign namespace, the next
  // item has no id, p3 has no payload and p0 is retracted, so each list ends up with exactly one
  // element.
  auto outcome =
      route("pubsub.shakespeare.lit", "news",
            "<item id='p1'><entry xmlns='http://www.w3.org/2005/Atom'><title>Act I</title>"
            "<published>2024-05-01T10:00:00Z</published><content type='text'>Two *houses*"
            "</content></entry></item>"
            "<item id='p2'><entry xmlns='urn:example:other'/></item>"
            "<item><entry xmlns='http://www.w3.org/2005/Atom'/></item>"
            "<item id='p3'/><retract id='p0'/>");
  ASSERT_EQ(outcome->channel_items.size(), 1u);
  const auto& batch = outcome->channel_items[0];
  ASSERT_EQ(batch.posts.size(), 1u);
  EXPECT_EQ(batch.posts[0].id, "p1");
  EXPECT_EQ(batch.posts[0].title, "Act I");
  // 10:00 UTC on 1 May 2024, in seconds since the Unix epoch.
  EXPECT_EQ(batch.posts[0].published_ts, 1714557600);
  // The plain text content is rendered as HTML, with the asterisks turned into emphasis.
  EXPECT_EQ(batch.posts[0].body, "<p>Two <em>houses</em></p>\n");
  EXPECT_EQ(batch.retracted_ids, std::vector<std::string>{"p0"});
  EXPECT_EQ(batch.announced_ids, std::vector<std::string>{"p3"});

  // An unreadable entry on its own gives neither a post nor an announced id, so no batch is added.
  auto unreadable =
      route("pubsub.shakespeare.lit", "news", "<item id='p2'><entry xmlns='urn:x'/></item>");
  EXPECT_TRUE(unreadable->empty());
}

TEST(PepTest, VcardLanguages) {
  auto outcome =
      route("romeo@montague.lit", "urn:xmpp:vcard4",
            "<item id='current'><vcard xmlns='urn:ietf:params:xml:ns:vcard-4.0'>"
            "<lang><language-tag>it</language-tag></lang>"
            "<lang><parameters><pref><integer>1</integer></pref></parameters>"
            "<language-tag> en </language-tag></lang>"
            "<lang><parameters><pref>2</pref></parameters><language-tag>fr</language-tag></lang>"
            "<lang><language-tag>  </language-tag></lang></vcard></item>");
  ASSERT_EQ(outcome->vcard_langs.size(), 1u);
  // The tag fr is expected first, while it and en keep the order they were sent in. Spaces around
  // en are trimmed, and the tag holding only spaces is dropped.
  EXPECT_EQ(outcome->vcard_langs[0].langs, (std::vector<std::string>{"fr", "it", "en"}));
  EXPECT_TRUE(route("romeo@montague.lit", "urn:xmpp:vcard4", "")->empty());
}

}  // namespace
}  // namespace tessarin_proto::engine::inbound::pep
