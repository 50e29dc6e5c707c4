/*
 * Checks the reading and writing of fallback elements through Fallback's public functions. The
 * helper folds the three outcomes of from_xml into one variant, so a single table can compare
 * records and error texts alike. The second test fixes the exact output, attribute order included,
 * and reads it back.
 */
#include "xmpp/xep/0428_fallback_indication.hpp"

#include <gtest/gtest.h>

#include "xmpp/xml_test_support.hpp"

namespace {

using xmpp::test_support::xml;
using xmpp::xep::fallback::Fallback;
using xmpp::xep::fallback::FallbackBody;

// Left unclosed on purpose: each case supplies the children and the loop adds the end tag.
constexpr std::string_view kOpen = "<fallback xmlns='urn:xmpp:fallback:0' for='urn:xmpp:reply:0'>";

// The record, or the error text; "mismatch" for an element of another name or namespace.
std::variant<Fallback, std::string> read(std::string_view text) {
  auto read = Fallback::from_xml(xml(text));
  if (auto* value = std::get_if<Fallback>(&read)) return *value;
  if (auto* error = std::get_if<base::Error>(&read)) return error->to_string();
  return std::string("mismatch");
}

TEST(Fallback, ReadsBodiesAndReportsTheFirstFault) {
  using Result = std::variant<Fallback, std::string>;
  // The record without bodies, which also lends its namespace to the other expected records.
  const Fallback reply{"urn:xmpp:reply:0", {}};
  struct Case {
    std::string inner;
    Result result;
  };
  // Accepted inputs come first, then refused ones. "+5" and "0005" both read as 5 and the unknown
  // attribute x is ignored. The range 9 to 2 is kept although reversed, and 4294967295 is the
  // largest position, one more being refused. A body of another namespace is skipped without its
  // missing start being reported, and an element inside a body is accepted where bare text is not.
  const Case cases[] = {
      {"", reply},
      {"<body start='0' end='8'/>\n  <body xml:lang='de' start='+5' end='0005' x='y'/>",
       Fallback{reply.for_ns, {{std::nullopt, 0, 8}, {"de", 5, 5}}}},
      {"<body start='9' end='2'/>", Fallback{reply.for_ns, {{std::nullopt, 9, 2}}}},
      {"<body start='0' end='4294967295'/>",
       Fallback{reply.for_ns, {{std::nullopt, 0, 4294967295u}}}},
      {"<subject>x</subject><body xmlns='urn:other'/><body start='1' end='2'><i>t</i></body>",
       Fallback{reply.for_ns, {{std::nullopt, 1, 2}}}},
      {"<body start='1'/>", "Required attribute field 'end' on FallbackBody element missing."},
      {"<body/>", "Required attribute field 'start' on FallbackBody element missing."},
      {"<body start='0' end='1'/>word<body start='1' end='2'/>", "Unexpected text content"},
      {"<body start='0' end='1'>word</body>", "Unexpected text content"},
      {"<body start='-1' end='1'/>", "invalid digit found in string"},
      {"<body start=' 1' end='1'/>", "invalid digit found in string"},
      {"<body start='1 ' end='1'/>", "invalid digit found in string"},
      {"<body start='' end='1'/>", "cannot parse integer from empty string"},
      {"<body start='0' end='4294967296'/>", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    // The inner XML is printed on a mismatch, to tell which table row failed.
    EXPECT_EQ(read(std::string(kOpen) + c.inner + "</fallback>"), c.result) << c.inner;
  }
  EXPECT_EQ(read("<fallback xmlns='urn:xmpp:fallback:0' xml:lang='en'/>"),
            Result("Required attribute field 'for_ns' on Fallback element missing."));
  // The name and the "for" attribute fit here, so the namespace alone causes the mismatch.
  EXPECT_EQ(read("<fallback xmlns='urn:other' for='x'/>"), Result("mismatch"));
  // The mismatch hands the element back as it was.
  const auto other = xml("<fallback xmlns='urn:other' for='x'><body start='a'/></fallback>");
  // The start 'a' would be an error if the body were read, so this also shows that the namespace
  // is checked before the content.
  EXPECT_EQ(Fallback::from_xml(other),
            (xmpp::record::Read<Fallback>(xmpp::record::Mismatch{other})));
}

TEST(Fallback, WritesLanguageBeforeTheRangeAndReadsBack) {
  // Two bodies with the same range, one without a language, show that xml:lang is left out when
  // absent and precedes start when set.
  const Fallback f{"urn:xmpp:reply:0", {{std::nullopt, 0, 3}, {"de", 0, 3}}};
  EXPECT_EQ(f.to_element().to_string(),
            R"(<fallback xmlns="urn:xmpp:fallback:0" for="urn:xmpp:reply:0">)"
            R"(<body start="0" end="3"/><body xml:lang="de" start="0" end="3"/></fallback>)");
  EXPECT_EQ((std::get<Fallback>(Fallback::from_xml(f.to_element()))), f);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Fallback{"n", {}}.to_element().to_string()),
            R"(<fallback xmlns="urn:xmpp:fallback:0" for="n"/>)");
}

}  // namespace
