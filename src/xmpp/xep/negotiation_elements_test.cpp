// The element records of the extensions that take part in stream negotiation: stream
// management, SASL 2, Bind 2, fast authentication, stream limits, client state indication and
// ping.

#include <gtest/gtest.h>

#include "xmpp/xep/0198_stream_management.hpp"
#include "xmpp/xep/0199_ping.hpp"
#include "xmpp/xep/0352_client_state_indication.hpp"
#include "xmpp/xep/0386_bind2.hpp"
#include "xmpp/xep/0388_sasl2.hpp"
#include "xmpp/xep/0478_stream_limits.hpp"
#include "xmpp/xep/0484_fast.hpp"

namespace {
namespace negotiation_elements_test {

using xmpp::Element;
using xmpp::StanzaErrorCondition;
namespace sm = xmpp::xep::stream_management;
namespace sasl2 = xmpp::xep::sasl2;
namespace bind2 = xmpp::xep::bind2;
namespace fast = xmpp::xep::fast;
namespace limits = xmpp::xep::stream_limits;

// A fatal ASSERT cannot be used here, since it returns without a value and this function returns
// an Element. The error text is only evaluated when the check fails, so error() is not called on a
// successful result.
Element parse(std::string_view xml) {
  auto e = Element::parse(xml);
  EXPECT_TRUE(e) << e.error().to_string();
  return *e;
}

TEST(StreamManagementElements, ReadsTheServersAnswers) {
  // The value 1 counts as true for resume, the numeric spelling of an XML boolean.
  auto enabled = sm::Enabled::parse(
      parse("<enabled xmlns='urn:xmpp:sm:3' id='abc' resume='1' max='600' location='h:5223'/>"));
  EXPECT_EQ(enabled.value(), (sm::Enabled{"abc", true, 600, "h:5223"}));
  // Every attribute of enabled is optional; those missing keep the defaults of the record.
  EXPECT_EQ(sm::Enabled::parse(parse("<enabled xmlns='urn:xmpp:sm:3'/>")).value(), sm::Enabled{});

  // The counter h is an unsigned 32-bit number: 4294967295 is its largest value, and 4294967296
  // must fail rather than wrap to 0, which would misstate how many stanzas were handled. The
  // previd is required as well.
  EXPECT_EQ(sm::Resumed::parse(parse("<resumed xmlns='urn:xmpp:sm:3' h='4294967295' previd='p'/>"))
                .value(),
            (sm::Resumed{4294967295u, "p"}));
  EXPECT_FALSE(sm::Resumed::parse(parse("<resumed xmlns='urn:xmpp:sm:3' h='1'/>")));
  EXPECT_FALSE(
      sm::Resumed::parse(parse("<resumed xmlns='urn:xmpp:sm:3' h='4294967296' previd='p'/>")));

  // The condition stands alone or inside <error/>; h is optional.
  auto failed =
      sm::Failed::parse(parse("<failed xmlns='urn:xmpp:sm:3' h='5'><item-not-found "
                              "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></failed>"));
  EXPECT_EQ(failed.value(), (sm::Failed{5, StanzaErrorCondition::ItemNotFound}));
  auto wrapped = sm::Failed::parse(
      parse("<failed xmlns='urn:xmpp:sm:3'><error type='cancel'><unexpected-request "
            "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></failed>"));
  EXPECT_EQ(wrapped.value(), (sm::Failed{std::nullopt, StanzaErrorCondition::UnexpectedRequest}));
  // A failed element without a condition still parses; the name falls back to undefined-condition,
  // so callers have something to report.
  EXPECT_EQ(sm::Failed::parse(parse("<failed xmlns='urn:xmpp:sm:3'/>"))->condition_name(),
            "undefined-condition");

  EXPECT_EQ(sm::Enable{}.to_element().to_string(),
            R"(<enable xmlns="urn:xmpp:sm:3" resume="true"/>)");
  EXPECT_EQ((sm::Resume{7, "p"}).to_element().to_string(),
            R"(<resume xmlns="urn:xmpp:sm:3" h="7" previd="p"/>)");
}

// The record holds the initial response as raw text and the writer encodes it: the 13 bytes of
// n,,n=user,r=x become 20 Base64 characters. The unset third field of the user agent yields no
// element, and the inline request element comes last.
TEST(Sasl2Elements, BuildsAuthenticate) {
  sasl2::Authenticate authenticate{
      "SCRAM-SHA-256",
      std::string("n,,n=user,r=x"),
      sasl2::UserAgent{"d4565fa7-4d72-4749-b3d3-740edbf87770", "Tessarin", std::nullopt},
      {fast::RequestToken{"HT-SHA-256-NONE"}.to_element()}};
  EXPECT_EQ(authenticate.to_element().to_string(),
            R"(<authenticate xmlns="urn:xmpp:sasl:2" mechanism="SCRAM-SHA-256">)"
            R"(<initial-response>biwsbj11c2VyLHI9eA==</initial-response>)"
            R"(<user-agent id="d4565fa7-4d72-4749-b3d3-740edbf87770"><software>Tessarin</software>)"
            R"(</user-agent><request-token xmlns="urn:xmpp:fast:0" mechanism="HT-SHA-256-NONE"/>)"
            R"(</authenticate>)");
}

TEST(Sasl2Elements, ReadsOutcomes) {
  auto success = sasl2::Success::parse(
      parse("<success xmlns='urn:xmpp:sasl:2'><additional-data>dj1hYmM=</additional-data>"
            "<bound xmlns='urn:xmpp:bind:0'/><token xmlns='urn:xmpp:fast:0' token='t' "
            "expiry='2030-01-01T00:00:00Z'/><authorization-identifier>u@h/r"
            "</authorization-identifier></success>"));
  ASSERT_TRUE(success);
  EXPECT_EQ(success->additional_data, "v=abc");
  EXPECT_EQ(success->authorization_identifier, "u@h/r");
  // The additional data and the authorization identifier go to fields of their own, so only bound
  // and token count as payloads, even though the identifier comes after them in the text.
  ASSERT_EQ(success->payloads.size(), 2u);
  EXPECT_NE(success->payload("token", fast::kNs), nullptr);
  // A success without children is refused, and so is one whose additional data is not Base64,
  // although its identifier is readable.
  EXPECT_FALSE(sasl2::Success::parse(parse("<success xmlns='urn:xmpp:sasl:2'/>")));
  EXPECT_FALSE(sasl2::Success::parse(
      parse("<success xmlns='urn:xmpp:sasl:2'><additional-data>***</additional-data>"
            "<authorization-identifier>u@h</authorization-identifier></success>")));

  // The condition in the SASL namespace, or in the SASL 2 one.
  auto failure = sasl2::Failure::parse(
      parse("<failure xmlns='urn:xmpp:sasl:2'><not-authorized "
            "xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/><text>Wrong</text></failure>"));
  EXPECT_EQ(failure->condition, "not-authorized");
  EXPECT_EQ(failure->text, "Wrong");
  // Here malformed-request declares no namespace and so inherits that of the failure element.
  EXPECT_EQ(sasl2::Failure::parse(
                parse("<failure xmlns='urn:xmpp:sasl:2'><malformed-request/></failure>"))
                ->condition,
            "malformed-request");
  // The text only describes a failure and is not taken as its condition, so this element has none
  // and is refused.
  EXPECT_FALSE(
      sasl2::Failure::parse(parse("<failure xmlns='urn:xmpp:sasl:2'><text>x</text></failure>")));

  auto cont = sasl2::Continue::parse(
      parse("<continue xmlns='urn:xmpp:sasl:2'><tasks><task>HOTP-EXAMPLE</task></tasks>"
            "<text>2FA</text></continue>"));
  EXPECT_EQ(cont->tasks, std::vector<std::string>{"HOTP-EXAMPLE"});
}

TEST(Bind2Elements, ReadsTheOfferAndBuildsTheRequest) {
  auto feature = bind2::Feature::parse(
      parse("<bind xmlns='urn:xmpp:bind:0'><inline><feature var='urn:xmpp:sm:3'/>"
            "<feature var='urn:xmpp:csi:0'/></inline></bind>"));
  // The answer comes from the var values listed inside inline; carbons is not among them.
  EXPECT_TRUE(feature->offers("urn:xmpp:sm:3"));
  EXPECT_FALSE(feature->offers("urn:xmpp:carbons:2"));

  // The tag is written first, then the inline requests as ready-made elements, which keep their
  // own namespace.
  bind2::Request request{"tessarin", {sm::Enable{}.to_element()}};
  EXPECT_EQ(request.to_element().to_string(),
            R"(<bind xmlns="urn:xmpp:bind:0"><tag>tessarin</tag>)"
            R"(<enable xmlns="urn:xmpp:sm:3" resume="true"/></bind>)");

  auto failed =
      bind2::Failed::parse(parse("<failed xmlns='urn:xmpp:bind:0'><error type='cancel'><conflict "
                                 "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></failed>"));
  EXPECT_EQ(failed->error->condition, StanzaErrorCondition::Conflict);
}

TEST(FastElements, ReadsTokens) {
  using std::chrono::sys_days;
  const auto noon = sys_days(std::chrono::year(2030) / 1 / 2) + std::chrono::hours(12);
  // All four spellings name the same instant: the fraction .750 is dropped, 14:00 at +02:00 is
  // 12:00Z, and 11:30 at -00:30 is 11:30 plus 30 minutes. Expiry is kept in whole seconds, so
  // equality with noon is exact.
  for (std::string_view expiry : {"2030-01-02T12:00:00Z", "2030-01-02T12:00:00.750Z",
                                  "2030-01-02T14:00:00+02:00", "2030-01-02T11:30:00-00:30"}) {
    SCOPED_TRACE(expiry);
    auto token = fast::Token::parse(
        parse("<token xmlns='urn:xmpp:fast:0' token='s' expiry='" + std::string(expiry) + "'/>"));
    ASSERT_TRUE(token) << token.error().to_string();
    EXPECT_EQ(token->expiry, noon);
  }
  // Missing zone, missing time, no date at all, trailing text and a point without digits: an
  // expiry that reads only in part must fail the token.
  for (std::string_view bad : {"2030-01-02T12:00:00", "2030-01-02", "tomorrow",
                               "2030-01-02T12:00:00Zjunk", "2030-01-02T12:00:00.Z"}) {
    EXPECT_FALSE(fast::Token::parse(
        parse("<token xmlns='urn:xmpp:fast:0' token='s' expiry='" + std::string(bad) + "'/>")))
        << bad;
  }
  EXPECT_FALSE(
      fast::Token::parse(parse("<token xmlns='urn:xmpp:fast:0' expiry='2030-01-02T12:00:00Z'/>")));

  EXPECT_EQ((fast::Use{42, true}).to_element().to_string(),
            R"(<fast xmlns="urn:xmpp:fast:0" count="42" invalidate="true"/>)");
  EXPECT_EQ(fast::Feature::parse(parse("<fast xmlns='urn:xmpp:fast:0'><mechanism>HT-SHA-256-NONE"
                                       "</mechanism></fast>"))
                ->mechanisms,
            std::vector<std::string>{"HT-SHA-256-NONE"});
}

TEST(StreamLimitsElements, ReadsTheLimits) {
  auto both = limits::Limits::parse(
      parse("<limits xmlns='urn:xmpp:stream-limits:0'><max-bytes>262144</max-bytes>"
            "<idle-seconds>600</idle-seconds></limits>"));
  EXPECT_EQ(both.value(), (limits::Limits{262144, 600}));
  // Both limits are optional, and an absent one keeps its default.
  EXPECT_EQ(limits::Limits::parse(parse("<limits xmlns='urn:xmpp:stream-limits:0'/>")).value(),
            limits::Limits{});
  // A negative size fails the whole element; it is neither wrapped to a large number nor treated
  // as no limit.
  EXPECT_FALSE(limits::Limits::parse(
      parse("<limits xmlns='urn:xmpp:stream-limits:0'><max-bytes>-1</max-bytes></limits>")));
}

TEST(ClientStateAndPing, BuildTheirElements) {
  EXPECT_EQ(xmpp::xep::csi::state_element(xmpp::xep::csi::State::Inactive).to_string(),
            R"(<inactive xmlns="urn:xmpp:csi:0"/>)");
  const Element ping =
      xmpp::xep::ping::make_ping("resume-ping", xmpp::Jid::parse("example.org").value());
  // The call passes jabber:client as already in scope, as it is inside a client stream, so iq
  // carries no xmlns; ping differs from its parent and must declare its own.
  EXPECT_EQ(
      ping.to_string({"jabber:client"}),
      R"(<iq type="get" id="resume-ping" to="example.org"><ping xmlns="urn:xmpp:ping"/></iq>)");
  EXPECT_TRUE(xmpp::xep::ping::is_ping(ping));
}

}  // namespace negotiation_elements_test
}  // namespace
