/*
 * Checks reading link previews from message payloads, writing them, and converting fetched ones.
 * Reader cases are built as XML text by a small helper and parsed into a message; writer cases are
 * compared with exact XML and then passed back through the reader, so the two sides are held to
 * the same format.
 */
#include "tessarin_proto/link_metadata.hpp"

#include "xmpp/stanza.hpp"

#include <gtest/gtest.h>

#include "xmpp/xml_test_support.hpp"

namespace {

using tessarin_core::models::LinkMetadata;
using xmpp::test_support::message_with;

// Both arguments are pasted in without escaping, so they must already be valid XML, and the
// address must not contain a single quote. The og prefix is declared here for the children to use.
std::string description(std::string_view about, std::string_view children) {
  return "<rdf:Description xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' "
         "xmlns:og='https://ogp.me/ns#' rdf:about='" +
         std::string(about) + "'>" + std::string(children) + "</rdf:Description>";
}

// An empty expected value means that no description qualifies. The cases separate what drops only
// a field, such as a remote image or one without the base64 marker, from what rules out the whole
// description: no title, an address that is not an external link, or an about attribute outside
// the RDF namespace.
TEST(LinkMetadata, FirstUsableDescriptionWins) {
  const std::string image = "data:image/jpeg;base64,/9j/4AAQ";
  struct Case {
    const char* name;
    std::string payloads;
    std::optional<LinkMetadata> meta;
  };
  const Case cases[] = {
      {"full",
       description(" https://example.org/a ",
                   "<og:title> Title </og:title><og:description>Words</og:description>"
                   "<og:image>" +
                       image + "</og:image>"),
       LinkMetadata{"https://example.org/a", "Title", "Words", image}},
      {"the first non-empty title counts",
       description("gemini://example.org",
                   "<og:title> </og:title><og:title>B</og:title>"
                   "<og:title>C</og:title>"),
       LinkMetadata{"gemini://example.org", "B", "", std::nullopt}},
      {"remote images are not carried",
       description("https://e.org",
                   "<og:title>T</og:title>"
                   "<og:image>https://e.org/p.jpg</og:image>"
                   "<og:image>data:image/png,abc</og:image>"),
       LinkMetadata{"https://e.org", "T", "", std::nullopt}},
      {"a description without title is passed over",
       description("https://a.org", "<og:description>x</og:description>") +
           description("https://b.org", "<og:title>B</og:title>"),
       LinkMetadata{"https://b.org", "B", "", std::nullopt}},
      {"a script link is no link", description("javascript://x", "<og:title>T</og:title>"),
       std::nullopt},
      {"about must be in the RDF namespace",
       "<rdf:Description xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' "
       "xmlns:og='https://ogp.me/ns#' about='https://e.org'><og:title>T</og:title>"
       "</rdf:Description>",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = message_with(c.payloads);
    EXPECT_EQ(tessarin_proto::link_metadata::parse(m.children()), c.meta) << c.name;
  }
}

// The reader makes this cut itself, so a longer title from another sender is shortened as well.
TEST(LinkMetadata, TitleIsCutTo200Characters) {
  const std::string title(250, 'a');
  auto m = message_with(description("https://e.org", "<og:title>" + title + "</og:title>"));
  EXPECT_EQ(tessarin_proto::link_metadata::parse(m.children())->title, title.substr(0, 200));
}

// Shows that the address is trimmed when written while the title keeps its spaces, and that a
// blank description or an unsuitable image is left out without stopping the rest from being
// written.
TEST(LinkMetadata, WrittenOnlyWithAddressAndTitleAndReadBack) {
  using tessarin_core::models::LinkMetadata;
  namespace lm = tessarin_proto::link_metadata;
  // The cut falls well before the two-byte letter at the end, so 200 plain letters are expected.
  const std::string long_title = std::string(240, 'a') + "é";
  struct Case {
    std::string_view name;
    LinkMetadata meta;
    std::string xml;
  };
  // The RDF namespace is declared twice: as the default for the element, and with a prefix for the
  // attribute, because an attribute without a prefix belongs to no namespace.
  const std::string open =
      R"(<Description xmlns="http://www.w3.org/1999/02/22-rdf-syntax-ns#" )"
      R"(xmlns:ns0="http://www.w3.org/1999/02/22-rdf-syntax-ns#" ns0:about="https://e.org/">)";
  const Case cases[] = {
      {"blank title", {"https://e.org/", "  ", "", std::nullopt}, "none"},
      {"blank address", {" ", "T", "", std::nullopt}, "none"},
      {"blank description",
       {" https://e.org/ ", " T ", " \t", std::nullopt},
       open + R"(<title xmlns="https://ogp.me/ns#"> T </title></Description>)"},
      {"title cut, image kept",
       {"https://e.org/", long_title, "d", "data:image/jpeg;base64,AAAA"},
       open + R"(<title xmlns="https://ogp.me/ns#">)" + std::string(200, 'a') +
           R"(</title><description xmlns="https://ogp.me/ns#">d</description>)"
           R"(<image xmlns="https://ogp.me/ns#">data:image/jpeg;base64,AAAA</image></Description>)"},
      {"remote image and data URL without base64 left out",
       {"https://e.org/", "T", "", "https://e.org/p.jpg"},
       open + R"(<title xmlns="https://ogp.me/ns#">T</title></Description>)"},
      {"data URL without base64",
       {"https://e.org/", "T", "", "data:image/png,abcdef"},
       open + R"(<title xmlns="https://ogp.me/ns#">T</title></Description>)"},
  };
  for (const auto& c : cases) {
    auto element = lm::serialize(c.meta);
    // The word "none" stands for no element, so both outcomes fit one string comparison.
    EXPECT_EQ(element ? element->to_string() : "none", c.xml) << c.name;
    // The refused cases have nothing to read back.
    if (!element) continue;
    // The element is moved into the message, so its XML has to be compared before this.
    auto m = xmpp::make_message(xmpp::MessageType::Chat).append(std::move(*element));
    auto back = lm::parse(m.children());
    ASSERT_TRUE(back) << c.name;
    // Holds for every written case, including the one whose address had spaces around it.
    EXPECT_EQ(back->about, "https://e.org/");
  }
}

// A missing description becomes an empty string, while a missing thumbnail stays an absent image.
TEST(LinkMetadata, FetchedPreviewConversion) {
  namespace lm = tessarin_proto::link_metadata;
  using tessarin_core::models::LinkMetadata;
  EXPECT_EQ(lm::from_fetched({"https://e.org/", "T", std::nullopt, std::nullopt}),
            (LinkMetadata{"https://e.org/", "T", "", std::nullopt}));
  // The bytes ff d8 ff are 24 bits, which make exactly four base64 characters, "/9j/", with no
  // padding.
  EXPECT_EQ(lm::from_fetched({"https://e.org/", "T", "d", std::string("\xff\xd8\xff", 3)}),
            (LinkMetadata{"https://e.org/", "T", "d", "data:image/jpeg;base64,/9j/"}));
}

}  // namespace
