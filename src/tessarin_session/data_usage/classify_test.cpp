/*
 * Checks the classification from stanza text to the stored words, and separately the peer rule and
 * the tree searches it rests on. The main test walks one table: each row's text is given the
 * jabber:client namespace, parsed and classified for one fixed account, and the result is joined
 * into a single string to compare. The other tests call the lower functions directly, with inputs
 * that a stanza could not isolate as well. The XML fragments shared by the rows have to be defined
 * above the table, because its strings are built from them during static initialisation, which
 * runs in order of definition.
 */
#include "tessarin_session/data_usage/classify.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tessarin_session/data_usage/recognise.hpp"
#include "xmpp/element.hpp"

namespace tessarin_session::data_usage {
namespace {
namespace classify_test {

constexpr std::string_view kAccount = "me@x.org/phone";

// Malformed text throws instead of returning an empty element, so a typing error in a test stanza
// shows up as a failed test and not as a puzzling classification. The exception also ends the
// running test, so later rows of the table are not reached.
xmpp::Element xml(std::string_view text) {
  auto parsed = xmpp::Element::parse(text);
  if (!parsed) throw std::invalid_argument(parsed.error().to_string());
  // Dereferencing gives an lvalue, so without the move the parsed tree would be copied.
  return std::move(*parsed);
}

// "category/operation/peer_id/peer_kind".
std::string words(const Classification& c) {
  // The id is a bare form and contains no "/", so the joined text stays unambiguous. An empty id
  // leaves two slashes in a row: a roster result from the own server reads
  // "contacts_discovery/roster//unattributed".
  return c.category + "/" + c.operation + "/" + c.peer.id + "/" + c.peer.kind;
}

// A new stanza needs only a new row. The XML must begin directly with the opening tag, because the
// test inserts the namespace right after the element name.
struct Case {
  // Printed when the row fails; since all rows run through the same assertions, nothing else would
  // tell which one it was.
  const char* what;
  // A stanza in jabber:client, written without its xmlns.
  std::string xml;
  // Handed to classify_stanza as it stands. detail::classify_message takes no direction, so in the
  // message rows the peer follows from the addresses alone.
  bool outgoing;
  // In the form that words() produces. The words are stored in the usage tables, so a row that
  // fails after a rename also means that existing records no longer match.
  const char* expected;
};

// Recognised by its content: the legacy node name ends in "devicelist", which does not contain
// "devices". The request row with that node therefore expects control/iq_requests, while the rows
// that carry this list expect encryption/device_lists.
const std::string kLegacyList =
    "<list xmlns='eu.siacs.conversations.axolotl'><device id='1'/></list>";
// Shares its namespace with kLegacyList, so the namespace alone cannot tell an encrypted message
// from a device list. One row adds a readable body next to it and still expects
// encrypted_messages, since a body counts only when no table row matches.
const std::string kLegacyEncrypted =
    "<encrypted xmlns='eu.siacs.conversations.axolotl'><header sid='7'><key rid='8'>AA==</key>"
    "<iv>AA==</iv></header><payload>AA==</payload></encrypted>";

std::string archived(const std::string& inner_payloads) {
  // The inner message has no xmlns of its own and so inherits the forwarding namespace, as does
  // the one in each carbon row that has a forwarded message.
  return "<message from='me@x.org' to='me@x.org/phone'><result xmlns='urn:xmpp:mam:2' id='a1'>"
         "<forwarded xmlns='urn:xmpp:forward:0'>"
         "<delay xmlns='urn:xmpp:delay' stamp='2024-01-01T10:00:00Z'/>"
         "<message from='friend@y.org/laptop' to='me@x.org' type='chat'>" +
         inner_payloads + "</message></forwarded></result></message>";
}

// Several rows fix which of two matches wins. A body with a receipt request and a chat state is
// delivery_read_markers, because the receipt row stands above the chat state row; reactions
// together with a correction are reactions; a shared file with a receipt request is
// file_sharing_metadata. Others fix the peer kind: conf.x.org is a service for a disco#info query,
// while archive.x.org is a contact for an archive query. Moving a row in kMessageRows can
// therefore break expectations here although no word has changed.
const Case kCases[] = {
    // IQs.
    {"archive query", "<iq type='set' id='q'><query xmlns='urn:xmpp:mam:2'/></iq>", true,
     "history/archive_queries//unattributed"},
    {"archive query to a room's archive is a contact's",
     "<iq type='set' id='q' to='room@conf.x.org'><query xmlns='urn:xmpp:mam:2'/></iq>", true,
     "history/archive_queries/room@conf.x.org/contact"},
    {"history to an address without @ is a contact's",
     "<iq type='set' id='q' to='archive.x.org'><query xmlns='urn:xmpp:mam:2'/></iq>", true,
     "history/archive_queries/archive.x.org/contact"},
    {"archive page end between own addresses",
     "<iq type='result' id='q' from='me@x.org' to='me@x.org/phone'>"
     "<fin xmlns='urn:xmpp:mam:2' complete='true'><set xmlns='http://jabber.org/protocol/rsm'/>"
     "</fin></iq>",
     false, "history/archive_paging//unattributed"},
    {"a page end without its result set is no page end",
     "<iq type='result' id='q' from='me@x.org'><fin xmlns='urn:xmpp:mam:2' complete='true'/></iq>",
     false, "control/iq_results//unattributed"},
    {"roster",
     "<iq type='result' id='r' to='me@x.org/phone'><query xmlns='jabber:iq:roster'>"
     "<item jid='friend@y.org'/></query></iq>",
     false, "contacts_discovery/roster//unattributed"},
    {"ping from the server",
     "<iq type='get' id='p' from='x.org' to='me@x.org/phone'>"
     "<ping xmlns='urn:xmpp:ping'/></iq>",
     false, "control/pings/x.org/service"},
    {"disco#info to a service",
     "<iq type='get' id='d' to='conf.x.org'>"
     "<query xmlns='http://jabber.org/protocol/disco#info'/></iq>",
     true, "contacts_discovery/disco_info/conf.x.org/service"},
    {"disco#info to a user",
     "<iq type='get' id='d' to='friend@y.org/laptop'>"
     "<query xmlns='http://jabber.org/protocol/disco#info'/></iq>",
     true, "contacts_discovery/disco_info/friend@y.org/contact"},
    {"disco#items",
     "<iq type='get' id='d' to='x.org'>"
     "<query xmlns='http://jabber.org/protocol/disco#items'/></iq>",
     true, "contacts_discovery/disco_items/x.org/service"},
    {"bookmarks",
     "<iq type='result' id='b' to='me@x.org/phone'>"
     "<pubsub xmlns='http://jabber.org/protocol/pubsub'><items node='x'><item id='r'>"
     "<conference xmlns='urn:xmpp:bookmarks:1'/></item></items></pubsub></iq>",
     false, "contacts_discovery/bookmarks//unattributed"},
    {"OMEMO 2 device list node",
     "<iq type='get' id='o' to='friend@y.org'>"
     "<pubsub xmlns='http://jabber.org/protocol/pubsub'>"
     "<items node='urn:xmpp:omemo:2:devices'/></pubsub></iq>",
     true, "encryption/device_lists/friend@y.org/contact"},
    {"legacy device list node does not say devices",
     "<iq type='get' id='o' to='friend@y.org'><pubsub xmlns='http://jabber.org/protocol/pubsub'>"
     "<items node='eu.siacs.conversations.axolotl.devicelist'/></pubsub></iq>",
     true, "control/iq_requests/friend@y.org/contact"},
    {"legacy device list in a result",
     "<iq type='result' id='o' from='friend@y.org'><pubsub "
     "xmlns='http://jabber.org/protocol/pubsub'>"
     "<items node='eu.siacs.conversations.axolotl.devicelist'><item id='current'>" +
         kLegacyList + "</item></items></pubsub></iq>",
     false, "encryption/device_lists/friend@y.org/contact"},
    {"legacy bundle node",
     "<iq type='get' id='o' to='friend@y.org'>"
     "<pubsub xmlns='http://jabber.org/protocol/pubsub'>"
     "<items node='eu.siacs.conversations.axolotl.bundles:12'/></pubsub></iq>",
     true, "encryption/key_bundles/friend@y.org/contact"},
    {"vCard", "<iq type='get' id='v' to='friend@y.org'><vCard xmlns='vcard-temp'/></iq>", true,
     "media/avatars/friend@y.org/contact"},
    {"result without payload", "<iq type='result' id='e' from='x.org'/>", false,
     "control/iq_results/x.org/service"},
    {"error without payload",
     "<iq type='error' id='e' from='x.org'><error type='cancel'>"
     "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
     false, "control/iq_errors/x.org/service"},
    {"error carrying the request's payload",
     "<iq type='error' id='e' from='conf.x.org'><error type='cancel'>"
     "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"
     "<query xmlns='http://jabber.org/protocol/disco#info'/></iq>",
     false, "contacts_discovery/disco_info/conf.x.org/service"},
    {"unknown request to the own server",
     "<iq type='set' id='s'><enable xmlns='urn:example'/></iq>", true,
     "control/iq_requests//unattributed"},

    // Presences.
    {"room join",
     "<presence to='room@conf.x.org/me'><x xmlns='http://jabber.org/protocol/muc'/>"
     "</presence>",
     true, "presence_rooms/room_join_leave/room@conf.x.org/room"},
    {"occupant available",
     "<presence from='room@conf.x.org/al' to='me@x.org/phone'>"
     "<x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='member' "
     "role='participant'/>"
     "</x></presence>",
     false, "presence_rooms/room_presence/room@conf.x.org/room"},
    {"occupant leaves",
     "<presence type='unavailable' from='room@conf.x.org/al'>"
     "<x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='none' role='none'/></x>"
     "</presence>",
     false, "presence_rooms/room_join_leave/room@conf.x.org/room"},
    {"contact leaves", "<presence type='unavailable' from='friend@y.org/laptop'/>", false,
     "presence_rooms/contact_availability/friend@y.org/contact"},
    {"subscription request", "<presence type='subscribe' to='friend@y.org'/>", true,
     "presence_rooms/subscriptions/friend@y.org/contact"},
    {"subscription from an occupant",
     "<presence type='subscribed' from='room@conf.x.org/al'>"
     "<x xmlns='http://jabber.org/protocol/muc#user'/></presence>",
     false, "presence_rooms/subscriptions/room@conf.x.org/room"},
    {"broadcast", "<presence><show>away</show><status>out</status></presence>", true,
     "presence_rooms/contact_availability//unattributed"},

    // Live messages.
    {"body with receipt request",
     "<message from='friend@y.org/laptop' type='chat'><body>hi</body>"
     "<request xmlns='urn:xmpp:receipts'/><active xmlns='http://jabber.org/protocol/chatstates'/>"
     "</message>",
     false, "messages/delivery_read_markers/friend@y.org/contact"},
    {"body with chat state",
     "<message to='friend@y.org' type='chat'><body>hi</body>"
     "<active xmlns='http://jabber.org/protocol/chatstates'/></message>",
     true, "messages/typing_states/friend@y.org/contact"},
    {"body only", "<message to='friend@y.org' type='chat'><body>hi</body></message>", true,
     "messages/text_replies/friend@y.org/contact"},
    {"reactions and a correction",
     "<message to='friend@y.org' type='chat'><reactions xmlns='urn:xmpp:reactions:0' id='m1'>"
     "<reaction>+1</reaction></reactions><replace xmlns='urn:xmpp:message-correct:0' id='m1'/>"
     "</message>",
     true, "messages/reactions/friend@y.org/contact"},
    {"correction",
     "<message to='friend@y.org' type='chat'><body>hey</body>"
     "<replace xmlns='urn:xmpp:message-correct:0' id='m1'/></message>",
     true, "messages/edits/friend@y.org/contact"},
    {"retraction",
     "<message to='friend@y.org' type='chat'>"
     "<retract xmlns='urn:xmpp:message-retract:1' id='m1'/></message>",
     true, "messages/retractions/friend@y.org/contact"},
    {"receipt",
     "<message from='friend@y.org/laptop'><received xmlns='urn:xmpp:receipts' id='m1'/>"
     "</message>",
     false, "messages/delivery_read_markers/friend@y.org/contact"},
    {"displayed marker",
     "<message to='friend@y.org' type='chat'>"
     "<displayed xmlns='urn:xmpp:chat-markers:0' id='m1'/></message>",
     true, "messages/delivery_read_markers/friend@y.org/contact"},
    {"OMEMO 2 device list notification comes before the devices test",
     "<message from='friend@y.org' type='headline'>"
     "<event xmlns='http://jabber.org/protocol/pubsub#event'>"
     "<items node='urn:xmpp:omemo:2:devices'><item id='current'><devices xmlns='urn:xmpp:omemo:2'>"
     "<device id='1'/></devices></item></items></event></message>",
     false, "encryption/encrypted_messages/friend@y.org/contact"},
    {"legacy device list notification",
     "<message from='friend@y.org' type='headline'>"
     "<event xmlns='http://jabber.org/protocol/pubsub#event'>"
     "<items node='eu.siacs.conversations.axolotl.devicelist'><item id='current'>" +
         kLegacyList + "</item></items></event></message>",
     false, "encryption/device_lists/friend@y.org/contact"},
    {"legacy encrypted message",
     "<message from='friend@y.org/laptop' type='chat'>" + kLegacyEncrypted +
         "<body>I sent you an OMEMO encrypted message</body></message>",
     false, "encryption/encrypted_messages/friend@y.org/contact"},
    {"avatar metadata notification",
     "<message from='friend@y.org' type='headline'>"
     "<event xmlns='http://jabber.org/protocol/pubsub#event'>"
     "<items node='urn:xmpp:avatar:metadata'><item id='abc'>"
     "<metadata xmlns='urn:xmpp:avatar:metadata'><info bytes='10' id='abc' type='image/png'/>"
     "</metadata></item></items></event></message>",
     false, "media/avatars/friend@y.org/contact"},
    {"file sharing",
     "<message to='friend@y.org' type='chat'><file-sharing xmlns='urn:xmpp:sfs:0'>"
     "<file xmlns='urn:xmpp:file:metadata:0'/></file-sharing>"
     "<request xmlns='urn:xmpp:receipts'/></message>",
     true, "media/file_sharing_metadata/friend@y.org/contact"},
    {"out-of-band link",
     "<message to='friend@y.org' type='chat'><body>https://x.org/a.jpg</body>"
     "<x xmlns='jabber:x:oob'><url>https://x.org/a.jpg</url></x></message>",
     true, "media/file_sharing_metadata/friend@y.org/contact"},
    {"room invitation",
     "<message from='room@conf.x.org' to='me@x.org'>"
     "<x xmlns='http://jabber.org/protocol/muc#user'><invite from='friend@y.org'/></x></message>",
     false, "messages/invitations/room@conf.x.org/room"},
    {"translation",
     "<message to='friend@y.org' type='chat'><body>hi</body>"
     "<x xmlns='urn:xmpp:langtrans'/></message>",
     true, "messages/translated_messages/friend@y.org/contact"},
    {"no body", "<message to='friend@y.org' type='chat'><thread>t</thread></message>", true,
     "messages/message_other/friend@y.org/contact"},
    {"group chat message",
     "<message from='room@conf.x.org/al' type='groupchat'><body>hi</body>"
     "</message>",
     false, "messages/text_replies/room@conf.x.org/room"},
    {"private message through a room",
     "<message from='room@conf.x.org/al' type='chat'><body>psst</body>"
     "<x xmlns='http://jabber.org/protocol/muc#user'/></message>",
     false, "messages/text_replies/room@conf.x.org/room"},
    {"own address to own address",
     "<message from='me@x.org/laptop' to='me@x.org'><body>note</body></message>", false,
     "messages/text_replies//unattributed"},
    {"an invalid address counts as absent",
     "<message from='@bad' to='friend@y.org'><body>hi</body></message>", false,
     "messages/text_replies/friend@y.org/contact"},

    // Archived messages and carbons.
    {"archived message", archived("<body>hi</body>"), false,
     "history/archived_messages/friend@y.org/contact"},
    {"archived OMEMO 2 message",
     archived("<encrypted xmlns='urn:xmpp:omemo:2'><header sid='1'/></encrypted>"), false,
     "history/archived_encrypted_messages/friend@y.org/contact"},
    {"archived legacy encrypted message", archived(kLegacyEncrypted), false,
     "history/archived_encrypted_messages/friend@y.org/contact"},
    {"archived media", archived("<x xmlns='jabber:x:oob'><url>https://x.org/a</url></x>"), false,
     "history/archived_media/friend@y.org/contact"},
    {"archived message that does not read is classified from the outer one",
     "<message from='me@x.org' to='me@x.org/phone'><result xmlns='urn:xmpp:mam:2' id='a1'>"
     "<forwarded xmlns='urn:xmpp:forward:0'><message xmlns='urn:example' from='friend@y.org'>"
     "<body>hi</body></message></forwarded></result></message>",
     false, "history/archived_messages//unattributed"},
    {"archive result without id, its message read all the same",
     "<message from='me@x.org' to='me@x.org/phone'><result xmlns='urn:xmpp:mam:2'>"
     "<forwarded xmlns='urn:xmpp:forward:0'><message from='room@conf.x.org/al' type='groupchat'>"
     "<body>hi</body></message></forwarded></result></message>",
     false, "history/archived_messages/room@conf.x.org/room"},
    {"sent carbon from another device",
     "<message from='me@x.org' to='me@x.org/phone'><sent xmlns='urn:xmpp:carbons:2'>"
     "<forwarded xmlns='urn:xmpp:forward:0'><message from='me@x.org/laptop' to='friend@y.org' "
     "type='chat'><body>hi</body></message></forwarded></sent></message>",
     false, "messages/text_replies/friend@y.org/contact"},
    {"received carbon of a chat state",
     "<message from='me@x.org' to='me@x.org/phone'><received xmlns='urn:xmpp:carbons:2'>"
     "<forwarded xmlns='urn:xmpp:forward:0'><message from='friend@y.org/laptop' "
     "to='me@x.org/laptop' "
     "type='chat'><composing xmlns='http://jabber.org/protocol/chatstates'/></message></forwarded>"
     "</received></message>",
     false, "messages/typing_states/friend@y.org/contact"},
    {"carbon without forwarded message",
     "<message from='me@x.org' to='me@x.org/phone'><sent xmlns='urn:xmpp:carbons:2'/></message>",
     false, "messages/message_other//unattributed"},
};

TEST(Classification, GivesEachStanzaItsWordsAndPeer) {
  for (const Case& c : kCases) {
    // A view is enough, since the table outlives the test.
    const std::string_view body(c.xml);
    // Finds the end of the outer element's name, whichever character follows it: index 3 in "<iq
    // type=...", the space, and index 9 in "<presence><show>", the closing bracket. Without any of
    // these characters the result would be npos and the second substr below would throw.
    const std::size_t name_end = body.find_first_of(" >/");
    // The delimiter stays in the second part, so "<presence><show>" becomes "<presence
    // xmlns='jabber:client'><show>". Only the outer element is changed; nested messages keep the
    // namespace they inherit.
    const std::string stanza = std::string(body.substr(0, name_end)) + " xmlns='jabber:client'" +
                               std::string(body.substr(name_end));
    auto classified = classify_stanza(xml(stanza), kAccount, c.outgoing);
    // Has to be an assertion that stops, because the next line dereferences the optional. It ends
    // the whole loop, while a mere mismatch of words lets the remaining rows run.
    ASSERT_TRUE(classified.has_value()) << c.what;
    EXPECT_EQ(words(*classified), c.expected) << c.what;
  }
}

// The header promises nothing for such elements, which differs from a stanza with unknown content:
// that one still gets a category, such as control/iq_requests.
TEST(Classification, LeavesOutElementsThatAreNoStanza) {
  // A stream management request for an acknowledgement, which travels on the same stream but is
  // not an IQ, a message or a presence.
  EXPECT_FALSE(classify_stanza(xml("<r xmlns='urn:xmpp:sm:3'/>"), kAccount, true).has_value());
  // The name alone does not make a stanza; the namespace must be jabber:client or jabber:server as
  // well.
  EXPECT_FALSE(classify_stanza(xml("<message xmlns='urn:example'/>"), kAccount, true).has_value());
}

TEST(Classification, PeerAttributionPrefersTheSenderThenTheRecipient) {
  // The addresses are optional so that an absent one and an empty one can be told apart in the
  // input, although both must lead to the same outcome.
  struct PeerCase {
    std::optional<std::string_view> from;
    std::optional<std::string_view> to;
    // Both flags can be set at once, which one of the cases uses to show that room takes
    // precedence over service.
    bool room, service;
    Peer expected;
  };
  // The second case has an own sender with another resource than kAccount, so the recipient is
  // taken. The third has an empty sender, which is passed over like an absent one. In the fifth,
  // x.org has no "@" but the service flag is false, so the kind is contact. In the sixth both
  // addresses are own, so nobody is named and the service flag has no effect.
  const PeerCase cases[] = {
      {"friend@y.org/a", "me@x.org", false, false, {"friend@y.org", "contact"}},
      {"me@x.org/laptop", "friend@y.org/a", false, false, {"friend@y.org", "contact"}},
      {"", "x.org", false, true, {"x.org", "service"}},
      {std::nullopt, "x.org", true, true, {"x.org", "room"}},
      {"x.org", std::nullopt, false, false, {"x.org", "contact"}},
      {"me@x.org", "me@x.org/phone", false, true, {"", "unattributed"}},
      {std::nullopt, std::nullopt, false, true, {"", "unattributed"}},
      {std::nullopt, "", false, false, {"", "unattributed"}},
      // Own is compared as given: no case folding.
      {"Me@x.org", std::nullopt, false, false, {"Me@x.org", "contact"}},
  };
  for (const PeerCase& c : cases) {
    // The streamed pair identifies the failing case; "(none)" stands for an absent address, so
    // that it does not look like an empty one.
    EXPECT_EQ(peer_from_addresses(c.from, c.to, kAccount, c.room, c.service), c.expected)
        << c.from.value_or("(none)") << " -> " << c.to.value_or("(none)");
  }
}

TEST(Recognition, LooksThroughTheWholeTree) {
  // The tree puts each thing searched for below the root: urn:b and the value my-bundles two
  // levels down, and two elements named message, the first deeper and in namespace urn:c, the
  // second a direct child of the root.
  const auto tree =
      xml("<message xmlns='jabber:client'><a xmlns='urn:a' devices='short'><b xmlns='urn:b' "
          "node='my-bundles'/>text<message xmlns='urn:c' id='1'/></a><message id='2'/></message>");
  EXPECT_TRUE(has_namespace(tree, "urn:b"));
  // Namespaces are compared whole. A prefix match would make "urn:" fit nearly everything in this
  // tree.
  EXPECT_FALSE(has_namespace(tree, "urn:"));
  // Values, by contrast, match on a part: "my-bundles" contains "bundles". Node names rely on
  // this, as in "eu.siacs.conversations.axolotl.bundles:12".
  EXPECT_TRUE(has_attr_containing(tree, "bundles"));
  // Attribute names are not looked at.
  EXPECT_FALSE(has_attr_containing(tree, "devices"));
  const xmpp::Element* forwarded = forwarded_message_element(tree);
  // Stops here on null, since the next line reads through the pointer.
  ASSERT_NE(forwarded, nullptr);
  // The id shows which message was found: the one inside a, which comes first in document order
  // although it is nested deeper than the one with id 2. Its namespace urn:c does not matter to
  // the search; as_message judges that afterwards.
  EXPECT_EQ(forwarded->attr("id"), "1");
  // The root itself is not a candidate, even when it is named message. Otherwise a wrapper search
  // starting at a message would return that same message.
  EXPECT_EQ(forwarded_message_element(xml("<message xmlns='jabber:client'/>")), nullptr);
  // The chat state lies two levels down inside unrelated elements and is still found, which is how
  // payloads inside pubsub events are recognised.
  EXPECT_TRUE(parses_as(Recognised::ChatState, xml("<x xmlns='urn:x'><y xmlns='urn:y'>"
                                                   "<gone xmlns='http://jabber.org/protocol/"
                                                   "chatstates'/></y></x>")));
  // The right name and namespace are not enough: without an id the correction is not recognised,
  // whereas the correction rows in the table carry id='m1' and count as edits.
  EXPECT_FALSE(
      parses_as(Recognised::Correction, xml("<replace xmlns='urn:xmpp:message-correct:0'/>")));
}

}  // namespace classify_test
}  // namespace
}  // namespace tessarin_session::data_usage
