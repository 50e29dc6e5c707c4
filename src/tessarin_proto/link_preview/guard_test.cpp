/*
 * Checks the address guard with tables of inputs and expected verdicts, going from single
 * addresses to URLs, whole resolver answers and Content-Type values. No test needs a network:
 * addresses and URLs are parsed from text, and lookups are answered by a lambda placed in
 * FetchOptions::resolve. The tests share no state and can run in any order. The table loops print
 * the input of a failing row, so a new case usually needs only a new row.
 */
#include <gtest/gtest.h>

#include "tessarin_proto/link_preview.hpp"

namespace {

using namespace tessarin_proto::link_preview;

TEST(LinkPreviewGuard, AddressesAsTheGuardJudgesThem) {
  struct Case {
    std::string_view address;
    bool blocked;
  };
  const Case cases[] = {
      {"93.184.216.34", false},
      {"0.0.0.0", true},
      {"10.0.0.1", true},
      {"100.64.0.1", true},
      {"127.0.0.1", true},
      {"169.254.169.254", true},
      {"172.16.0.1", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"198.18.0.1", true},
      {"224.0.0.1", true},
      {"255.255.255.255", true},
      {"::", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:93.184.216.34", false},
      {"fd00::1", true},
      {"fe80::1", true},
      {"ff02::1", true},
      {"4000::1", true},
      {"2001:db8::1", true},
      {"2002::1", true},
      {"64:ff9b::1", true},
      {"2a00:1450:4001::1", false},
  };
  for (const auto& c : cases) {
    auto address = IpAddress::parse(c.address);
    // ASSERT and not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(ip_is_blocked(*address), c.blocked) << c.address;
  }
}

TEST(LinkPreviewGuard, UrlFormsAndTheirVerdicts) {
  struct Case {
    std::string_view url;
    // The host on success, else the error's text; "unparsed" when the parser refuses it.
    std::string verdict;
  };
  const std::string invalid = "invalid link-preview URL";
  const std::string not_public = "link-preview destination is not public";
  const Case cases[] = {
      {"https://example.com", "example.com"},
      {"https://example.com:8443/a?b#c", "example.com"},
      {"http://example.com/", invalid},
      {"https://user@example.com/", invalid},
      {"https://user:pw@example.com/", invalid},
      {"https://:pw@example.com/", invalid},
      {"https://127.0.0.1/", not_public},
      {"https://2130706433/", not_public},
      {"https://0x7f.1/", not_public},
      {"https://127.1/", not_public},
      {"https://[::1]/", not_public},
      {"https://[::ffff:7f00:1]/", not_public},
      {"https://[::ffff:10.0.0.1]/", not_public},
      {"https://[::ffff:5db8:d822]/", "[::ffff:5db8:d822]"},
      {"https://10.0.0.1:443/", not_public},
      {"https://93.184.216.34/", "93.184.216.34"},
      {"gemini://example.com/", "unparsed"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.url);
    if (!url) {
      // A URL that fails to parse is right only in a row that says so. The reverse holds too: if
      // an "unparsed" row did parse, no verdict of validate_url would equal that word.
      EXPECT_EQ(c.verdict, "unparsed") << c.url;
      continue;
    }
    auto verdict = validate_url(*url);
    // Host and error text share one column, so a row also fixes which of the two errors is given.
    EXPECT_EQ(verdict ? *verdict : verdict.error().to_string(), c.verdict) << c.url;
  }
}

TEST(LinkPreviewGuard, UrlsAreWrittenAndJoinedAsTheParserDoes) {
  EXPECT_EQ(Url::parse("https://a.example")->str(), "https://a.example/");
  EXPECT_EQ(Url::parse("https://a.example")->port(), 443);
  auto base = Url::parse("https://a.example/dir/page?x=1").value();
  // A relative reference replaces the last path segment and drops the query of the base.
  EXPECT_EQ(base.join("img.png")->str(), "https://a.example/dir/img.png");
  EXPECT_EQ(base.join("/top")->str(), "https://a.example/top");
  // Two slashes keep only the scheme of the base.
  EXPECT_EQ(base.join("//b.example/x")->str(), "https://b.example/x");
  EXPECT_EQ(base.join("https://c.example")->str(), "https://c.example/");
  // join does not judge its result. An http target comes back as a URL, and refusing it is left to
  // validate_url, which fetch_bounded calls on the next hop.
  EXPECT_EQ(base.join("http://10.0.0.1/")->scheme(), "http");
}

TEST(LinkPreviewGuard, ResolverRefusesTheWholeAnswer) {
  struct Case {
    std::vector<std::string_view> answer;
    bool refused;
  };
  // The row with a public and a private address is the important one: dropping just the private
  // address would make it pass. The empty answer must be refused as well.
  const Case cases[] = {
      {{"93.184.216.34"}, false},
      {{"93.184.216.34", "2a00:1450:4001::1"}, false},
      {{"127.0.0.1"}, true},
      {{"::1"}, true},
      {{"10.0.0.1"}, true},
      {{"169.254.169.254"}, true},
      {{"::ffff:127.0.0.1"}, true},
      {{"93.184.216.34", "10.0.0.1"}, true},
      {{}, true},
  };
  for (const auto& c : cases) {
    FetchOptions options;
    // Stands in for the system lookup and ignores the name. It refers to `c`, so it must be called
    // within the same round of the loop.
    options.resolve = [&](const std::string&) -> base::Result<std::vector<IpAddress>> {
      std::vector<IpAddress> out;
      for (auto a : c.answer) out.push_back(*IpAddress::parse(a));
      return out;
    };
    // The resolver is a temporary that refers to `options`, which lives until the end of the
    // round.
    auto answer = PublicDnsResolver(options).resolve("evil.example");
    EXPECT_EQ(!answer, c.refused) << (c.answer.empty() ? "empty" : c.answer.front());
    if (!answer) {
      EXPECT_EQ(answer.error().to_string(), "unsafe address for evil.example");
    }
  }
  FetchOptions failing;
  failing.resolve = [](const std::string&) -> base::Result<std::vector<IpAddress>> {
    return base::fail("no such name");
  };
  // The lookup's own text, "no such name", must not come through.
  EXPECT_EQ(PublicDnsResolver(failing).resolve("x.example").error().to_string(),
            "unsafe address for x.example");
}

TEST(LinkPreviewGuard, ContentTypes) {
  struct Case {
    std::optional<std::string_view> value;
    bool image;
    bool ok;
  };
  // The first two rows need lower-casing, the cut at the semicolon and trimming. The row ending in
  // \x01 names the right type and must still fail for its control character. text/html is refused
  // when an image is wanted, so the two lists stay apart.
  const Case cases[] = {
      {"Text/HTML; charset=UTF-8", false, true},
      {" application/xhtml+xml ", false, true},
      {"text/plain", false, false},
      {std::nullopt, false, false},
      {"text/html\x01", false, false},
      {"image/jpeg", true, true},
      {"image/x-icon", true, true},
      {"image/svg+xml", true, false},
      {"text/html", true, false},
  };
  for (const auto& c : cases) {
    auto verdict = validate_content_type(c.value, c.image);
    EXPECT_EQ(verdict.has_value(), c.ok) << c.value.value_or("none");
    if (!verdict) {
      EXPECT_EQ(verdict.error().to_string(),
                "invalid link-preview response: unsupported Content-Type");
    }
  }
}

}  // namespace
