/*
 * Checks Slot::parse on whole XML texts, once for a slot that reads and once for a table of slots
 * that do not. The slot helper supplies a valid frame, so that a case spells out only the part it
 * varies. Refusals are compared by their exact error text, so rewording an error in the parser
 * breaks these tests.
 */
#include "xmpp/xep/0363_http_file_upload.hpp"

#include <gtest/gtest.h>

namespace {
namespace xep_0363_http_file_upload_test {

namespace http_upload = xmpp::xep::http_upload;
using Name = http_upload::SlotHeader::Name;

// The put made here has a url in every case; cases that need a missing put or put url write out
// the slot themselves.
std::string slot(std::string_view put_children, std::string_view get = "<get url='https://g/f'/>") {
  return "<slot xmlns='urn:xmpp:http:upload:0'><put url='https://p/f'>" +
         std::string(put_children) + "</put>" + std::string(get) + "</slot>";
}

TEST(HttpFileUpload, SlotKeepsTheThreeHeadersInOrder) {
  // The mixed case of the names and their order, which differs from the enum's, show that matching
  // ignores case and that headers stay in document order.
  auto parsed = http_upload::Slot::parse(
      xmpp::Element::parse(slot("<header name='cookie'>c=1</header>"
                                "<header name='AUTHORIZATION'>Basic x</header>"
                                "<header name='Expires'>never</header>"))
          .value());
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->put_url, "https://p/f");
  EXPECT_EQ(parsed->get_url, "https://g/f");
  const std::vector<http_upload::SlotHeader> expected{
      {Name::Cookie, "c=1"}, {Name::Authorization, "Basic x"}, {Name::Expires, "never"}};
  EXPECT_EQ(parsed->headers, expected);
  EXPECT_EQ(http_upload::header_name(Name::Authorization), "Authorization");
}

TEST(HttpFileUpload, RefusesSlotsItCannotUse) {
  struct SlotCase {
    std::string xml;
    std::string error;
  };
  const SlotCase cases[] = {
      {slot("<header name='X-Token'>t</header>"), "upload slot header not allowed: X-Token"},
      {slot("<header>t</header>"), "upload slot header without name"},
      {slot("", ""), "upload slot without get"},
      {slot("", "<get/>"), "upload slot get without url"},
      {"<slot xmlns='urn:xmpp:http:upload:0'><get url='g'/></slot>", "upload slot without put"},
      {"<slot xmlns='urn:xmpp:http:upload:0'><put/><get url='g'/></slot>",
       "upload slot put without url"},
      {"<slot xmlns='urn:xmpp:http:upload:1'/>", "not an upload slot element"},
  };
  // The XML text is printed on failure to tell which case broke.
  for (const auto& c : cases) {
    auto refused = http_upload::Slot::parse(xmpp::Element::parse(c.xml).value());
    ASSERT_FALSE(refused) << c.xml;
    EXPECT_EQ(refused.error().to_string(), c.error) << c.xml;
  }
}

}  // namespace xep_0363_http_file_upload_test
}  // namespace
