/*
 * Runs parse over whole messages and compares each outcome with the expected stanza or with
 * nothing. The helpers build the XML from the inside out: field wraps its content, and negotiation
 * puts the fields into a form, a feature and a message. The form type and the fields are thus what
 * mostly differs from case to case.
 */
#include "xmpp/xep/0155_stanza_session_negotiation.hpp"

#include <gtest/gtest.h>

#include "xmpp/xml_test_support.hpp"

namespace {

using namespace xmpp::xep::ssn;
using xmpp::test_support::xml;

// The thread text goes in just before the feature, so a case can pass an empty string to leave the
// thread out, or add another element ahead of the real feature.
std::string negotiation(std::string_view type, std::string_view fields,
                        std::string_view thread = "<thread parent='p0'>t1</thread>") {
  return "<message xmlns='jabber:client' from='romeo@montague.example/orchard'>" +
         std::string(thread) +
         "<feature xmlns='http://jabber.org/protocol/feature-neg'><x xmlns='jabber:x:data' "
         "type='" +
         std::string(type) +
         "'><field var='FORM_TYPE' type='hidden'><value>"
         "urn:xmpp:ssn</value></field>" +
         std::string(fields) +
         "</x></feature>"
         "<no-store xmlns='urn:xmpp:hints'/></message>";
}

// The inner text is pasted in as XML without escaping, so it can hold value, option or required
// elements.
std::string field(std::string_view var, std::string_view inner) {
  return "<field var='" + std::string(var) + "'>" + std::string(inner) + "</field>";
}

std::string version_field(std::string_view inner) {
  return field(kOmemoVersionVar, inner);
}

// Has to match the default thread of negotiation, id and parent alike.
const SsnThread kThread{"t1", "p0"};

TEST(SsnParse, EveryKindOfNegotiationMessage) {
  using S = SsnStanza;
  // The unknown word stands between two known ones, to show that it is dropped without disturbing
  // their order.
  const std::string security_options =
      "<option><value>none</value></option><option><value>rot13</value></option>"
      "<option><value>e2e</value></option>";
  // The legacy version comes first, against the order of the enumerators, so the expected offer
  // proves that wire order is kept.
  const std::string version_options =
      "<option><value>eu.siacs.conversations.axolotl</value></option>"
      "<option><value>urn:xmpp:omemo:2</value></option>";
  struct Case {
    const char* name;
    std::string stanza;
    std::optional<SsnStanza> parsed;
  };
  // In the second request the version field raises the flag, since security is a known required
  // field; neither has options, so the offer is empty. The renegotiation holds "0" because its
  // value does not count. The empty continue has no value, which lets terminate decide. The last
  // case uses the thread argument to put a bare feature before a complete one, and parse does not
  // go on to the second.
  const Case cases[] = {
      {"request",
       negotiation("form", field("accept", "<required/>") + field("security", security_options) +
                               version_field(version_options)),
       S{S::Request{kThread,
                    {{SsnSecurity::NotRequired, SsnSecurity::EndToEndEncryption},
                     {SsnOmemoVersion::OmemoLegacy, SsnOmemoVersion::Omemo2}},
                    false}}},
      {"request with an unknown required field",
       negotiation("form", field("accept", "") + field("security", "<required/>") +
                               version_field("<required/>")),
       S{S::Request{kThread, {}, true}}},
      {"renegotiation", negotiation("form", field("renegotiate", "<value>0</value>")),
       S{S::Renegotiate{kThread}}},
      {"accepting response",
       negotiation("submit", field("accept", "<value>1</value>") +
                                 field("security", "<value>e2e</value>") +
                                 version_field("<value>urn:xmpp:omemo:2</value>")),
       S{S::Response{
           kThread,
           {SsnAnswer::Accepted{{SsnSecurity::EndToEndEncryption, SsnOmemoVersion::Omemo2}}}}}},
      {"security in capitals is unusable",
       negotiation("submit", field("accept", "<value>true</value>") +
                                 field("security", "<value>E2E</value>")),
       S{S::Response{kThread, {SsnAnswer::Unusable{}}}}},
      {"declined whatever else it says",
       negotiation("submit",
                   field("accept", "<value>0</value>") + field("security", "<value>e2e</value>")),
       S{S::Response{kThread, {SsnAnswer::Declined{}}}}},
      {"continue wins over terminate",
       negotiation("submit", field("continue", "<value>balcony</value>") +
                                 field("terminate", "<value>1</value>")),
       S{S::Continue{kThread, "balcony"}}},
      {"an empty continue is passed over",
       negotiation("submit", field("continue", "") + field("terminate", "<value>1</value>")),
       S{S::Terminate{kThread}}},
      {"completion", negotiation("result", field("accept", "<value>1</value>")),
       S{S::Completion{kThread, true}}},
      {"terminate acknowledgement", negotiation("result", field("terminate", "<value>1</value>")),
       std::nullopt},
      {"cancel", negotiation("cancel", field("accept", "<value>1</value>")), std::nullopt},
      {"no thread", negotiation("result", field("accept", "<value>1</value>"), ""), std::nullopt},
      {"another form type",
       "<message xmlns='jabber:client'><thread>t</thread><feature "
       "xmlns='http://jabber.org/protocol/feature-neg'><x xmlns='jabber:x:data' type='result'>"
       "<field var='FORM_TYPE'><value>urn:other</value></field>" +
           field("accept", "<value>1</value>") + "</x></feature></message>",
       std::nullopt},
      {"a first feature without form decides",
       negotiation("result", field("accept", "<value>1</value>"),
                   "<thread>t1</thread><feature xmlns='http://jabber.org/protocol/feature-neg'/>"),
       std::nullopt},
  };
  // EXPECT_EQ lets the loop go on after a failure, so one run names all the failing cases.
  for (const auto& c : cases) EXPECT_EQ(parse(xml(c.stanza)), c.parsed) << c.name;
}

}  // namespace
