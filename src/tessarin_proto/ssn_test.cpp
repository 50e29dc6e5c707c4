/*
 * Checks the negotiation messages and the decisions behind them. The first test compares each
 * built message with its exact XML and then gives it to the wire parser, so that writing and
 * reading are held to one format. The second runs choose, offered_for and permits over fixed cases
 * and looks at two fresh threads. Peer and thread are the same in all message cases, which leaves
 * only the form's type and fields to differ.
 */
#include "tessarin_proto/ssn.hpp"

#include <gtest/gtest.h>

namespace {
namespace ssn_test {

namespace ssn = tessarin_proto::ssn;
namespace wire = xmpp::xep::ssn;
using ssn::SsnAgreement;
using ssn::SsnOffer;
using M = tessarin_core::enums::ChatEncryptionMode;
using S = ssn::SsnSecurity;
using V = ssn::SsnOmemoVersion;

// The literal is a valid full JID, so the parse result is dereferenced without a test.
xmpp::Jid peer() {
  return *xmpp::Jid::parse("bob@x/phone");
}

// The thread has a parent so that the parent attribute is covered too; new_thread makes threads
// without one.
const ssn::SsnThread kThread{"t1", "p0"};

TEST(Ssn, BuildersWriteTheFormAndReadBack) {
  // The expected text is put together as head, type, form_type, fields and tail. The head stops
  // inside the form's type attribute, and form_type starts with the quote that closes it, so a
  // case supplies just the bare word, such as submit.
  const std::string head =
      R"(<message xmlns="jabber:client" type="normal" to="bob@x/phone"><thread parent="p0">t1</thread>)"
      R"(<feature xmlns="http://jabber.org/protocol/feature-neg"><x xmlns="jabber:x:data" type=")";
  const std::string form_type =
      R"("><field var="FORM_TYPE" type="hidden"><value>urn:xmpp:ssn</value></field>)";
  const std::string tail = R"(</x></feature><no-store xmlns="urn:xmpp:hints"/></message>)";
  struct BuildCase {
    xmpp::Element built;
    std::string type;
    std::string fields;
    // None where the parser gives no SsnStanza for the message: here the two acknowledgements and
    // the refusal to renegotiate.
    std::optional<wire::SsnStanza> parsed;
  };
  // The first request uses a real offer with two entries in each list, so a change of order in
  // either direction shows: none stays before e2e, and Omemo2 before legacy. The second has no
  // versions and must come out without the version field.
  const BuildCase cases[] = {
      {ssn::build_request(peer(), kThread, ssn::offered_for(M::Plaintext, true)), "form",
       R"(<field var="accept" type="boolean"><required/></field>)"
       R"(<field var="security" type="list-single"><option><value>none</value></option>)"
       R"(<option><value>e2e</value></option></field>)"
       R"(<field var="{https://tessarin.quarrystone.org}omemo" type="list-single">)"
       R"(<option><value>urn:xmpp:omemo:2</value></option>)"
       R"(<option><value>eu.siacs.conversations.axolotl</value></option></field>)",
       wire::SsnStanza{
           wire::SsnStanza::Request{kThread, ssn::offered_for(M::Plaintext, true), false}}},
      {ssn::build_request(peer(), kThread, SsnOffer{{S::NotRequired}, {}}), "form",
       R"(<field var="accept" type="boolean"><required/></field>)"
       R"(<field var="security" type="list-single"><option><value>none</value></option></field>)",
       wire::SsnStanza{wire::SsnStanza::Request{kThread, {{S::NotRequired}, {}}, false}}},
      {ssn::build_response(peer(), kThread, std::nullopt), "submit",
       R"(<field var="accept" type="boolean"><value>0</value></field>)",
       wire::SsnStanza{wire::SsnStanza::Response{kThread, {wire::SsnAnswer::Declined{}}}}},
      {ssn::build_response(peer(), kThread, SsnAgreement{S::EndToEndEncryption, V::OmemoLegacy}),
       "submit",
       R"(<field var="accept" type="boolean"><value>1</value></field>)"
       R"(<field var="security" type="list-single"><value>e2e</value></field>)"
       R"(<field var="{https://tessarin.quarrystone.org}omemo" type="list-single">)"
       R"(<value>eu.siacs.conversations.axolotl</value></field>)",
       wire::SsnStanza{wire::SsnStanza::Response{
           kThread, {wire::SsnAnswer::Accepted{{S::EndToEndEncryption, V::OmemoLegacy}}}}}},
      {ssn::build_completion(peer(), kThread, true), "result",
       R"(<field var="accept" type="boolean"><value>1</value></field>)",
       wire::SsnStanza{wire::SsnStanza::Completion{kThread, true}}},
      {ssn::build_continue_ack(peer(), kThread, "tab"), "result",
       R"(<field var="continue" type="text-single"><value>tab</value></field>)", std::nullopt},
      {ssn::build_terminate(peer(), kThread), "submit",
       R"(<field var="terminate" type="boolean"><value>1</value></field>)",
       wire::SsnStanza{wire::SsnStanza::Terminate{kThread}}},
      {ssn::build_terminate_ack(peer(), kThread), "result",
       R"(<field var="terminate" type="boolean"><value>1</value></field>)", std::nullopt},
      {ssn::build_renegotiate_refusal(peer(), kThread), "submit",
       R"(<field var="renegotiate" type="boolean"><value>0</value></field>)", std::nullopt},
  };
  for (const auto& c : cases) {
    // The whole text is compared, so the order of attributes and fields counts as well as their
    // content.
    EXPECT_EQ(c.built.to_string(), head + c.type + form_type + c.fields + tail);
    EXPECT_EQ(wire::parse(c.built), c.parsed) << c.fields;
  }
}

TEST(Ssn, OfferChoiceAndPermission) {
  struct ChooseCase {
    M mode;
    bool enabled;
    SsnOffer offer;
    std::optional<SsnAgreement> chosen;
  };
  // The first row is the only refusal: an encrypted chat is offered nothing but an unencrypted
  // session. With legacy listed before Omemo2, plaintext mode follows the peer and takes legacy,
  // while Omemo2 mode takes Omemo2. Two rows end with encryption but no version: plaintext mode
  // with Omemo2 disabled, and legacy mode, both offered Omemo2 alone.
  const ChooseCase cases[] = {
      {M::Omemo2, true, {{S::NotRequired}, {}}, std::nullopt},
      {M::Plaintext, true, {{S::NotRequired, S::EndToEndEncryption}, {}}, {{S::NotRequired, {}}}},
      {M::Plaintext,
       true,
       {{S::EndToEndEncryption}, {V::OmemoLegacy, V::Omemo2}},
       {{S::EndToEndEncryption, V::OmemoLegacy}}},
      {M::Omemo2,
       true,
       {{S::EndToEndEncryption}, {V::OmemoLegacy, V::Omemo2}},
       {{S::EndToEndEncryption, V::Omemo2}}},
      {M::Plaintext,
       false,
       {{S::EndToEndEncryption}, {V::Omemo2, V::OmemoLegacy}},
       {{S::EndToEndEncryption, V::OmemoLegacy}}},
      {M::Plaintext, false, {{S::EndToEndEncryption}, {V::Omemo2}}, {{S::EndToEndEncryption, {}}}},
      {M::Omemo2,
       true,
       {{S::EndToEndEncryption}, {V::OmemoLegacy}},
       {{S::EndToEndEncryption, V::OmemoLegacy}}},
      {M::OmemoLegacy, true, {{S::EndToEndEncryption}, {V::Omemo2}}, {{S::EndToEndEncryption, {}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ssn::choose(c.mode, c.enabled, c.offer), c.chosen)
        << static_cast<int>(c.mode) << c.enabled;
  }
  // The flag changes the offer in plaintext mode only. Omemo2 mode lists both versions although
  // the flag is false, and legacy mode lists one although it is true.
  EXPECT_EQ(ssn::offered_for(M::Plaintext, false),
            (SsnOffer{{S::NotRequired, S::EndToEndEncryption}, {V::OmemoLegacy}}));
  EXPECT_EQ(ssn::offered_for(M::Omemo2, false),
            (SsnOffer{{S::EndToEndEncryption}, {V::Omemo2, V::OmemoLegacy}}));
  EXPECT_EQ(ssn::offered_for(M::OmemoLegacy, true),
            (SsnOffer{{S::EndToEndEncryption}, {V::OmemoLegacy}}));

  struct PermitCase {
    SsnOffer offer;
    SsnAgreement agreement;
    bool permitted;
  };
  // Security and version must both be in the offer: the second row fails on the version alone, the
  // third on the security alone. The first row passes because an agreement without a version needs
  // only its security to be listed.
  const PermitCase permits[] = {
      {{{S::EndToEndEncryption}, {}}, {S::EndToEndEncryption, {}}, true},
      {{{S::EndToEndEncryption}, {V::OmemoLegacy}}, {S::EndToEndEncryption, V::Omemo2}, false},
      {{{S::NotRequired}, {V::Omemo2}}, {S::EndToEndEncryption, V::Omemo2}, false},
      {{{S::NotRequired, S::EndToEndEncryption}, {V::Omemo2}},
       {S::EndToEndEncryption, V::Omemo2},
       true},
  };
  for (const auto& c : permits) EXPECT_EQ(ssn::permits(c.offer, c.agreement), c.permitted);

  // Two threads made directly one after the other must still differ, since the id is what ties the
  // messages of one negotiation together.
  const auto a = ssn::new_thread();
  const auto b = ssn::new_thread();
  EXPECT_TRUE(a.id.starts_with("ssn-"));
  EXPECT_NE(a.id, b.id);
  EXPECT_FALSE(a.parent);
}

}  // namespace ssn_test
}  // namespace
