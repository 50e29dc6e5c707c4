/*
 * Checks how stanzas are rewritten for sealing and recognised on arrival, with literal XML in and
 * literal XML out. Each case parses a stanza, runs it through helpers that need no manager,
 * database or keys, and compares the result. The sealing helpers edit one stanza in place, so each
 * call sees what the earlier ones left. Children are compared as serialised text, which makes
 * their order part of the expectation.
 */
#include "tessarin_proto/ops/encryption_seal.hpp"

#include <gtest/gtest.h>

#include "tessarin_proto/ops/encryption_inbound.hpp"
#include "xmpp/xep/0477_pubsub_targeted_encryption.hpp"

namespace {
namespace encryption_seal_test {

namespace encryption = tessarin_proto::ops::encryption;
using encryption::SealRecord;
using encryption::UnwrapKind;

// A parse failure is recorded together with the XML, and an empty element is returned so the
// caller can go on. ASSERT_TRUE would not compile here, because it returns without a value.
xmpp::Element parsed_xml(std::string_view text) {
  auto e = xmpp::Element::parse(text);
  EXPECT_TRUE(e) << text;
  return e ? *e : xmpp::Element();
}

// Serialises the children one after another, leaving out the message element's own attributes.
// Passing jabber:client as the default namespace keeps xmlns off plain bodies, so the expected
// strings can say just <body>.
std::string children_of(const xmpp::Element& e) {
  std::string out;
  for (const auto& child : e.children()) out += child.to_string({.default_ns = "jabber:client"});
  return out;
}

TEST(EncryptionSeal, BodyOrderAndTheLabelPrefixRule) {
  const auto two_bodies = parsed_xml(
      "<message xmlns='jabber:client'><body xml:lang='en'>hi</body><body xml:lang='de'>hallo"
      "</body></message>");
  const auto default_and_de = parsed_xml(
      "<message xmlns='jabber:client'><body xml:lang='de'>hallo</body><body>hi</body></message>");
  using Bodies = std::vector<std::pair<std::string, std::string>>;
  struct OrderCase {
    const xmpp::Element* stanza;
    std::string lang;
    Bodies bodies;
  };
  // The stanza has en before de, yet "fr", which matches neither body, gives de first: the result
  // does not fall back to stanza order. With no preferred language the bodies are not listed at
  // all, and the text argument comes back under an empty language.
  const OrderCase cases[] = {
      {&two_bodies, "de", {{"de", "hallo"}, {"en", "hi"}}},
      {&two_bodies, "fr", {{"de", "hallo"}, {"en", "hi"}}},
      {&two_bodies, "", {{"", "text"}}},
      {&default_and_de, "", {{"", "text"}}},
  };
  for (const auto& c : cases) {
    // The record's own text differs from the argument "text", so a mix-up of the two would show in
    // the cases without a language.
    const SealRecord record{"b@x", false, c.lang, "record"};
    EXPECT_EQ(encryption::ordered_bodies(*c.stanza, record, "text"), c.bodies) << c.lang;
  }
  struct LabelCase {
    std::optional<std::string_view> label;
    bool shows_last;
  };
  // Leading spaces and letter case are ignored, but the name must start the label: "my kaidan"
  // does not match. A missing label counts as no match, like an empty one.
  const LabelCase labels[] = {{"  KAIDAN on phone", true},
                              {"Kaidan", true},
                              {"my kaidan", false},
                              {"", false},
                              {std::nullopt, false}};
  for (const auto& c : labels) {
    EXPECT_EQ(encryption::shows_last_body(c.label), c.shows_last) << c.label.value_or("<none>");
  }
}

TEST(EncryptionSeal, LegacyDropsAndTheSealedForm) {
  auto stanza = parsed_xml(
      "<message xmlns='jabber:client' id='m1'><body>hi</body><body xml:lang='de'>hallo</body>"
      "<Description xmlns='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/>"
      "<geoloc xmlns='http://jabber.org/protocol/geoloc'/>"
      "<fallback xmlns='urn:xmpp:fallback:0' for='http://jabber.org/protocol/geoloc'/>"
      "<x xmlns='urn:xmpp:langtrans'/>"
      "<fallback xmlns='urn:xmpp:fallback:0' for='urn:xmpp:reply:0'><body xml:lang='en' "
      "start='0' end='3'/><body xml:lang='de' start='0' end='4'/></fallback>"
      "<stanza-id xmlns='urn:xmpp:sid:0' id='s'/></message>");
  // The legacy path in sequence. By the end the Description, geoloc and x elements are gone, and
  // so is the fallback marker for geoloc, which would otherwise point at a payload no longer
  // there. The reply marker and the stanza-id survive.
  encryption::drop_link_metadata_payload(stanza);
  encryption::drop_geoloc_payloads(stanza);
  encryption::drop_langtrans_payloads(stanza);
  // The reply marker goes from two ranges, en 0 to 3 and de 0 to 4, to the single range 0 to 3
  // without xml:lang.
  encryption::drop_fallback_langs(stanza);
  encryption::apply_encrypted_payloads(
      stanza, xmpp::Element("encrypted", "eu.siacs.conversations.axolotl"));
  // Runs after the encrypted element is in place, so the readable body, its marker and the
  // encryption element follow the store hint in the expected order.
  encryption::add_encryption_fallback(stanza, false);
  // The range end of 63 is the length of the fallback sentence, so the marker covers the whole
  // body. Rewording kEncryptedFallbackBody to another length changes this number.
  EXPECT_EQ(
      children_of(stanza),
      R"(<fallback xmlns="urn:xmpp:fallback:0" for="urn:xmpp:reply:0"><body start="0" end="3"/>)"
      R"(</fallback><stanza-id xmlns="urn:xmpp:sid:0" id="s"/>)"
      R"(<encrypted xmlns="eu.siacs.conversations.axolotl"/><store xmlns="urn:xmpp:hints"/>)"
      R"(<body>This message is encrypted with OMEMO but could not be decrypted</body>)"
      R"(<fallback xmlns="urn:xmpp:fallback:0" for="eu.siacs.conversations.axolotl">)"
      R"(<body start="0" end="63"/></fallback><encryption xmlns="urn:xmpp:eme:0" )"
      R"(namespace="eu.siacs.conversations.axolotl" name="OMEMO"/>)");

  // OMEMO 2 takes every protected child, in order; a no-store hint stands for the store hint.
  auto two = parsed_xml(
      "<message xmlns='jabber:client'><body>hi</body><no-store xmlns='urn:xmpp:hints'/>"
      "<reply xmlns='urn:xmpp:reply:0' id='r'/><origin-id xmlns='urn:xmpp:sid:0' id='o'/>"
      "<Description xmlns='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/></message>");
  // The origin-id and the hint stay outside because they are public, and the body is not among the
  // returned elements. The size is asserted first since the next lines index into the vector.
  const auto taken = encryption::take_sce_protected_payloads(two);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].name(), "reply");
  EXPECT_EQ(taken[1].name(), "Description");
  encryption::apply_encrypted_payloads(two, xmpp::Element("encrypted", "urn:xmpp:omemo:2"));
  EXPECT_EQ(children_of(two),
            R"(<no-store xmlns="urn:xmpp:hints"/><origin-id xmlns="urn:xmpp:sid:0" id="o"/>)"
            R"(<encrypted xmlns="urn:xmpp:omemo:2"/>)");
  // Other stanzas are left alone.
  auto presence = parsed_xml(
      "<presence xmlns='jabber:client'><x xmlns='urn:xmpp:langtrans'/>"
      "</presence>");
  // Neither helper touches a presence, even though its x child has the namespace that is dropped
  // from messages.
  encryption::drop_langtrans_payloads(presence);
  EXPECT_TRUE(encryption::take_sce_protected_payloads(presence).empty());
  EXPECT_EQ(presence.children().begin()->name(), "x");
}

TEST(EncryptionSeal, PubsubEnvelopeWritesWhatItReads) {
  auto read = xmpp::xep::pte::PteEncrypted::parse(
      parsed_xml("<encrypted xmlns='urn:xmpp:pte:0' by='me@x' type='urn:xmpp:omemo:2'>"
                 "<encrypted xmlns='urn:xmpp:omemo:2'/><second/></encrypted>"));
  // Only the first child is kept as the payload: <second/> does not come back when the envelope is
  // written. The absent language stays absent instead of turning into an empty attribute.
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->lang);
  EXPECT_EQ(read->to_element().to_string(),
            R"(<encrypted xmlns="urn:xmpp:pte:0" by="me@x" type="urn:xmpp:omemo:2">)"
            R"(<encrypted xmlns="urn:xmpp:omemo:2"/></encrypted>)");
  // The source XML carries no language, so it is set here to take the optional attribute through a
  // write and a read as well.
  read->lang = "de";
  EXPECT_EQ(xmpp::xep::pte::PteEncrypted::parse(read->to_element()), *read);
}

TEST(EncryptionInbound, RecognisingAndUnwrapping) {
  const std::string carbon_from_me =
      "<message xmlns='jabber:client' from='me@x' id='outer'>"
      "<sent xmlns='urn:xmpp:carbons:2'><forwarded xmlns='urn:xmpp:forward:0'>"
      "<delay xmlns='urn:xmpp:delay' stamp='2020-01-01T00:00:00Z'/>"
      "<message xmlns='jabber:client' id='inner' to='b@x'>"
      "<encrypted xmlns='eu.siacs.conversations.axolotl'/></message></forwarded></sent></message>";
  struct InboundCase {
    std::string xml;
    bool encrypted;
    std::string origin_id;
    bool control;
    UnwrapKind kind;
  };
  // The second case has a carbon from eve@x, not from the account: unwrapping treats it as a
  // direct message, though the origin id still comes from the forwarded message ("i", not "e"). In
  // the third case only the first forwarded message counts, so the encrypted element in the second
  // is not found, and the blank outer id gives an empty origin id. The last two differ in having a
  // body or only a hint, and just the latter is a control stanza.
  const InboundCase cases[] = {
      {carbon_from_me, true, "inner", false, UnwrapKind::SentCarbon},
      {"<message xmlns='jabber:client' from='eve@x' id='e'><received xmlns='urn:xmpp:carbons:2'>"
       "<forwarded xmlns='urn:xmpp:forward:0'><message xmlns='jabber:client' id='i'/>"
       "</forwarded></received><encrypted xmlns='urn:xmpp:omemo:2'/></message>",
       true, "i", false, UnwrapKind::Direct},
      {"<message xmlns='jabber:client' from='eve@x' id='  '><received xmlns='urn:xmpp:carbons:2'>"
       "<forwarded xmlns='urn:xmpp:forward:0'><message xmlns='jabber:client'/>"
       "<message xmlns='jabber:client'><encrypted xmlns='urn:xmpp:omemo:2'/></message>"
       "</forwarded></received></message>",
       false, "", true, UnwrapKind::Direct},
      {"<message xmlns='jabber:client' id='m'><body>x</body></message>", false, "m", false,
       UnwrapKind::Direct},
      {"<message xmlns='jabber:client' id='m'><no-store xmlns='urn:xmpp:hints'/></message>", false,
       "m", true, UnwrapKind::Direct},
  };
  for (const auto& c : cases) {
    const auto message = parsed_xml(c.xml);
    EXPECT_EQ(encryption::message_has_encrypted(message), c.encrypted) << c.xml;
    EXPECT_EQ(encryption::cleartext_origin_id(message), c.origin_id) << c.xml;
    EXPECT_EQ(encryption::is_undecryptable_control_stanza(message), c.control) << c.xml;
    const auto unwrapped = encryption::unwrap_carbon(message, "me@x");
    EXPECT_EQ(unwrapped.kind, c.kind) << c.xml;
    // A message that is not unwrapped must come back unchanged, wrapper included. The sent carbon
    // is checked after the loop.
    if (c.kind == UnwrapKind::Direct) {
      EXPECT_EQ(unwrapped.message, message);
    }
  }
  // The wrapper's delay follows the inner message's children.
  const auto inner = encryption::unwrap_carbon(parsed_xml(carbon_from_me), "me@x").message;
  // The delay stands before the message inside the forwarded element but is appended after the
  // encrypted element, so the time stamp survives the loss of the wrapper.
  EXPECT_EQ(children_of(inner), R"(<encrypted xmlns="eu.siacs.conversations.axolotl"/>)"
                                R"(<delay xmlns="urn:xmpp:delay" stamp="2020-01-01T00:00:00Z"/>)");
}

}  // namespace encryption_seal_test
}  // namespace
