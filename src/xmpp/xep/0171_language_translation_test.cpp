/*
 * Checks the langtrans readers, scans and writers on small XML inputs, mostly through tables of
 * input and expected result. The scan tests wrap each input in a message and compare what parse or
 * parse_fastened picks. The error test reads single elements through from_xml, since the scans
 * discard error texts. The last test pins the exact serialized form and reads it back.
 */
#include "xmpp/xep/0171_language_translation.hpp"

#include <gtest/gtest.h>

#include "xmpp/xml_test_support.hpp"

namespace {

using xmpp::test_support::message_with;
using xmpp::xep::langtrans::Translation;
namespace langtrans = xmpp::xep::langtrans;

// An open tag: each use has to add the closing one.
constexpr std::string_view kX = "<x xmlns='urn:xmpp:langtrans'>";

TEST(Langtrans, FirstReadableDescriptorListDecides) {
  struct Case {
    std::string payloads;
    std::vector<Translation> translations;
  };
  // In order: reviewed 1 becomes true and whitespace inside a descriptor is accepted; a list whose
  // descriptor lacks destination_lang gives way to the next, where reviewed 0 is a present false;
  // an empty list wins over a later filled one; foreign children are ignored; a bad boolean or
  // real text makes the list unreadable. The last four expect an empty result, so they cannot tell
  // an empty list from an unreadable one.
  const Case cases[] = {
      {std::string(kX) +
           "<translation destination_lang='de' source_lang='en' engine='e' reviewed='1'/>"
           "<translation destination_lang='fr'>\n </translation></x>",
       {{"de", "en", "e", true}, {"fr", {}, {}, {}}}},
      {std::string(kX) + "<translation/></x>" + std::string(kX) +
           "<translation destination_lang='it' reviewed='0'/></x>",
       {{"it", {}, {}, false}}},
      {std::string(kX) + "</x>" + std::string(kX) + "<translation destination_lang='it'/></x>", {}},
      {std::string(kX) + "<translation xmlns='urn:other' destination_lang='de'/><foo/></x>", {}},
      {std::string(kX) + "<translation destination_lang='de' reviewed='yes'/></x>", {}},
      {std::string(kX) + "<translation destination_lang='de'>text</translation></x>", {}},
  };
  for (const auto& c : cases) {
    auto m = message_with(c.payloads);
    EXPECT_EQ(langtrans::parse(m.children()), c.translations) << c.payloads;
  }
}

TEST(Langtrans, FastenedTranslation) {
  const std::string apply = "<apply-to xmlns='urn:xmpp:fasten:0' id='orig'>";
  const std::string one = std::string(kX) + "<translation destination_lang='de'/></x>";
  // Takes the fastening namespace from the apply-to around it, whereas the x above declares its
  // own.
  const std::string body = "<external name='body'/>";
  using Result = std::optional<std::pair<std::string, Translation>>;
  struct Case {
    std::string payloads;
    Result result;
  };
  // The last three cases give nothing for different reasons: no descriptor where exactly one is
  // needed, a second x that makes the fastening unreadable, and an apply-to of another namespace.
  const Case cases[] = {
      {apply + one + body + "</apply-to>", Result{{"orig", {"de", {}, {}, {}}}}},
      {"<apply-to xmlns='urn:xmpp:fasten:0' id='orig' shell='true'/>" + apply + one + body +
           "</apply-to>",
       Result{{"orig", {"de", {}, {}, {}}}}},  // the shell does not read
      {apply + one + "<external name='Body'/></apply-to>" + apply + one + body + "</apply-to>",
       std::nullopt},  // the first readable one decides
      {apply + std::string(kX) + "</x>" + body + "</apply-to>", std::nullopt},
      {apply + one + one + body + "</apply-to>", std::nullopt},
      {"<apply-to xmlns='urn:other' id='orig'>" + one + body + "</apply-to>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = message_with(c.payloads);
    EXPECT_EQ(langtrans::parse_fastened(m.children()), c.result) << c.payloads;
  }
}

// The error text of reading an element, "" when it reads.
template <class Record>
std::string error_of(std::string_view text) {
  auto read = Record::from_xml(xmpp::test_support::xml(text));
  if (auto* error = std::get_if<base::Error>(&read)) return error->to_string();
  // Holding neither an error nor a record means the element did not have the expected name and
  // namespace.
  return std::holds_alternative<Record>(read) ? "" : "mismatch";
}

TEST(Langtrans, ErrorTexts) {
  const std::string apply = "<apply-to xmlns='urn:xmpp:fasten:0' id='i'>";
  const std::string x = std::string(kX) + "</x>";
  const std::string ext = "<external name='body'/>";
  struct Case {
    std::string xml;
    std::string error;
  };
  // The duplicate x also lacks destination_lang, yet the duplicate is the expected error, which
  // pins that check before the read. Likewise an apply-to without children reports the
  // translation, not the external.
  const Case cases[] = {
      {apply + x + "\n " + ext + "<other/></apply-to>", ""},
      {"<apply-to xmlns='urn:xmpp:fasten:0'>" + x + ext + "</apply-to>",
       "Required attribute field 'id' on ApplyTo element missing."},
      {apply + x + ext + "<x xmlns='urn:xmpp:langtrans'><translation/></x></apply-to>",
       "ApplyTo element must not have more than one child in field 'translation'."},
      {apply + x + ext + ext + "</apply-to>",
       "ApplyTo element must not have more than one child in field 'external'."},
      {apply + "</apply-to>", "Missing child field 'translation' in ApplyTo element."},
      {apply + x + "</apply-to>", "Missing child field 'external' in ApplyTo element."},
      {apply + ext + "</apply-to>", "Missing child field 'translation' in ApplyTo element."},
      {apply + x + "<external xmlns='urn:xmpp:fasten:0'/></apply-to>",
       "Required attribute field 'name' on External element missing."},
      {apply + std::string(kX) + "<translation/></x>" + ext + "</apply-to>",
       "Required attribute field 'destination_lang' on Translation element missing."},
      {apply + "text" + x + ext + "</apply-to>", "Unexpected text content"},
      {"<apply-to xmlns='urn:other' id='i'/>", "mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<langtrans::ApplyTo>(c.xml), c.error) << c.xml;
  EXPECT_EQ(error_of<Translation>("<translation xmlns='urn:xmpp:langtrans' destination_lang='de' "
                                  "reviewed='yes'/>"),
            "invalid boolean value 'yes'");
}

TEST(Langtrans, WritesAttributesAndChildrenInFieldOrder) {
  langtrans::ApplyTo a{"m1", {{{"pt", "en", "deepl", true}, {"", {}, {}, {}}}}, {"body"}};
  EXPECT_EQ(
      a.to_element().to_string(),
      R"(<apply-to xmlns="urn:xmpp:fasten:0" id="m1"><x xmlns="urn:xmpp:langtrans">)"
      R"(<translation destination_lang="pt" source_lang="en" engine="deepl" reviewed="true"/>)"
      R"(<translation destination_lang=""/></x><external name="body"/></apply-to>)");
  // std::get throws if the result holds no record, so this also shows that an empty
  // destination_lang counts as present when read.
  EXPECT_EQ((std::get<langtrans::ApplyTo>(langtrans::ApplyTo::from_xml(a.to_element()))), a);
  // The shell flag is left to its default of true.
  EXPECT_EQ(langtrans::ApplyToShell{"m1"}.to_element().to_string(),
            R"(<apply-to xmlns="urn:xmpp:fasten:0" id="m1" shell="true"/>)");
}

}  // namespace
