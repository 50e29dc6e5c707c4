// The writers of the message extension elements of this folder, as the exact XML they give.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "xmpp/xep/0030_disco.hpp"
#include "xmpp/xep/0080_user_location.hpp"
#include "xmpp/xep/0082_datetime.hpp"
#include "xmpp/xep/0115_caps.hpp"
#include "xmpp/xep/0367_message_attaching.hpp"
#include "xmpp/xep/0372_references.hpp"
#include "xmpp/xep/0424_message_retraction.hpp"
#include "xmpp/xep/0461_message_replies.hpp"

namespace {
namespace message_writers_test {

using namespace xmpp::xep;

// The comparison is against the exact text, so attribute order and escaping count as well as
// content; a writer that reorders its attributes breaks a case here.
TEST(Writers, ElementsAsWritten) {
  using retraction::Moderate;
  using retraction::Reason;
  using retraction::Retract;
  struct Case {
    xmpp::Element element;
    std::string_view xml;
  };
  // Absent and empty differ for a retract id: a default Retract omits the attribute, while one
  // built from an empty string writes an empty id. A reply's empty recipient is omitted instead.
  // Attributes stand in double quotes, so the apostrophe in the reply id stays as it is while the
  // ampersand is escaped. The uri is written as given, its space not percent-encoded.
  const Case cases[] = {
      {Retract{}.to_element(), R"(<retract xmlns="urn:xmpp:message-retract:1"/>)"},
      {Retract{""}.to_element(), R"(<retract xmlns="urn:xmpp:message-retract:1" id=""/>)"},
      {Moderate{"s1", {}, std::nullopt}.to_element(),
       R"(<moderate xmlns="urn:xmpp:message-moderate:1" id="s1">)"
       R"(<retract xmlns="urn:xmpp:message-retract:1"/></moderate>)"},
      {Moderate{"", {"inner"}, Reason{"spam & <b>"}}.to_element(),
       R"(<moderate xmlns="urn:xmpp:message-moderate:1" id="">)"
       R"(<retract xmlns="urn:xmpp:message-retract:1" id="inner"/>)"
       R"(<reason>spam &amp; &lt;b&gt;</reason></moderate>)"},
      {reply::Reply{"m'1&", ""}.to_element(), R"(<reply xmlns="urn:xmpp:reply:0" id="m'1&amp;"/>)"},
      {reply::Reply{"m1", "a@b/c"}.to_element(),
       R"(<reply xmlns="urn:xmpp:reply:0" id="m1" to="a@b/c"/>)"},
      {attaching::AttachTo{"m1"}.to_element(),
       R"(<attach-to xmlns="urn:xmpp:message-attaching:1" id="m1"/>)"},
      {references::Reference{"mention", "xmpp:a@b", 4, 7}.to_element(),
       R"(<reference xmlns="urn:xmpp:reference:0" begin="4" end="7" type="mention" uri="xmpp:a@b"/>)"},
      {references::Reference{"mention", "xmpp:a b@c", {}, {}}.to_element(),
       R"(<reference xmlns="urn:xmpp:reference:0" type="mention" uri="xmpp:a b@c"/>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.element.to_string(), c.xml);
}

// The text has the fewest digits that read back to the same double, never with an exponent: 1e-7
// becomes 0.0000001, while 1051 * 0.05 needs all its digits because the product is not the double
// nearest to 52.55.
TEST(Writers, CoordinatesInShortestPositionalForm) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {45.0, "45"},
      {-0.0, "-0"},
      {52.52, "52.52"},
      {1051 * 0.05, "52.550000000000004"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(geoloc::format_number(c.value), c.text);
    // NaN compares unequal to itself, so the round trip is limited to finite values. Negative zero
    // equals zero in this comparison, so its sign is covered by the text check above alone.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(geoloc::parse_number(geoloc::format_number(c.value)), c.value);
    }
  }
}

TEST(Writers, UtcDateTimesAndTheirRange) {
  using datetime::UtcDesignator;
  EXPECT_EQ(datetime::format_utc(1740851100), "2025-03-01T17:45:00Z");
  EXPECT_EQ(datetime::format_utc(1740851100, UtcDesignator::Offset), "2025-03-01T17:45:00+00:00");
  EXPECT_EQ(datetime::format_utc(-1), "1969-12-31T23:59:59Z");
  // The range is the years that fit four digits. This is the last second of 9999; one second more
  // would need a fifth digit and gives nullopt, as does one second before the year 0000.
  EXPECT_EQ(datetime::format_utc(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(datetime::format_utc(253402300800), std::nullopt);
  EXPECT_EQ(datetime::format_utc(-62167219200), "0000-01-01T00:00:00Z");
  EXPECT_EQ(datetime::format_utc(-62167219201), std::nullopt);
  // 951782400 and 1709164800 are midnight on 29 February of 2000 and 2024, and -86401 is 23:59:59
  // on 30 December 1969, so leap days and times before the epoch are both read back.
  for (std::int64_t t : {0LL, 951782400LL, 1709164800LL, -86401LL}) {
    EXPECT_EQ(datetime::parse_unix_seconds(*datetime::format_utc(t)), t);
  }
}

TEST(Writers, CapsVerOfTheSimpleExample) {
  // The example of XEP-0115 section 5.2.
  disco::DiscoInfo info{
      .identities = {{"client", "pc", "Exodus 0.9.1", std::nullopt}},
      .features = {"http://jabber.org/protocol/muc", "http://jabber.org/protocol/disco#info",
                   "http://jabber.org/protocol/caps", "http://jabber.org/protocol/disco#items"}};
  // An identity is written as category, type, language and name between slashes, so the missing
  // language leaves two adjacent slashes. Features are given unsorted and come out sorted, each
  // closed by a less-than sign; the order matters because the hash is taken over this string.
  EXPECT_EQ(caps::verification_string(info),
            "client/pc//Exodus 0.9.1<http://jabber.org/protocol/caps<"
            "http://jabber.org/protocol/disco#info<http://jabber.org/protocol/disco#items<"
            "http://jabber.org/protocol/muc<");
  EXPECT_EQ(caps::sha1_ver(info), "QgayPKawpkPSDYmwT/WM94uAlu0=");
  EXPECT_EQ((caps::Caps{"sha-1", "n", "v"}.to_element().to_string()),
            R"(<c xmlns="http://jabber.org/protocol/caps" hash="sha-1" node="n" ver="v"/>)");
}

// The complex example of the standard: identities in two languages and an extension form,
// read from the wire and hashed.
TEST(Caps, TheVerificationStringTakesExtensionFormsSortedByFormType) {
  // The raw literal begins with a line break and is indented, so whitespace around the root and
  // between elements must not disturb the parsing. The Greek identity comes second on the wire yet
  // first in the string, as el sorts before en; the form contributes the value of FORM_TYPE, then
  // each remaining field's name followed by its values.
  const auto query = xmpp::Element::parse(R"(
    <query xmlns='http://jabber.org/protocol/disco#info'>
      <identity xml:lang='en' category='client' name='Psi 0.11' type='pc'/>
      <identity xml:lang='el' category='client' name='Ψ 0.11' type='pc'/>
      <feature var='http://jabber.org/protocol/disco#info'/>
      <feature var='http://jabber.org/protocol/disco#items'/>
      <feature var='http://jabber.org/protocol/caps'/>
      <feature var='http://jabber.org/protocol/muc'/>
      <x xmlns='jabber:x:data' type='result'>
        <field var='FORM_TYPE' type='hidden'><value>urn:xmpp:dataforms:softwareinfo</value></field>
        <field var='ip_version'><value>ipv4</value><value>ipv6</value></field>
        <field var='os'><value>Mac</value></field>
        <field var='os_version'><value>10.5.1</value></field>
        <field var='software'><value>Psi</value></field>
        <field var='software_version'><value>0.11</value></field>
      </x>
    </query>)");
  ASSERT_TRUE(query);
  const auto info = disco::DiscoInfo::parse(*query);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->extensions.size(), 1u);
  EXPECT_EQ(caps::verification_string(*info),
            "client/pc/el/Ψ 0.11<client/pc/en/Psi 0.11<http://jabber.org/protocol/caps<"
            "http://jabber.org/protocol/disco#info<http://jabber.org/protocol/disco#items<"
            "http://jabber.org/protocol/muc<urn:xmpp:dataforms:softwareinfo<"
            "ip_version<ipv4<ipv6<os<Mac<os_version<10.5.1<software<Psi<software_version<0.11<");
  EXPECT_EQ(caps::sha1_ver(*info), "q07IKJEyjvHSyhy//CH0CxmKi8w=");
  // The form survives a round trip through the element.
  EXPECT_EQ(disco::DiscoInfo::parse(info->to_element()).value(), *info);
}

}  // namespace message_writers_test
}  // namespace
