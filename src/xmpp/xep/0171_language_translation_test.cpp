#include "xmpp/xep/0171_language_translation.hpp"

#include <gtest/gtest.h>

#include "xmpp/xml_test_support.hpp"

namespace {

using xmpp::test_support::message_with;
using xmpp::xep::langtrans::Translation;
namespace langtrans = xmpp::xep::langtrans;

constexpr std::string_view kX = "<x xmlns='urn:xmpp:langtrans'>";

TEST(Langtrans, FirstReadableDescriptorListDecides) {
  struct Case {
    std::string payloads;
    std::vector<Translation> translations;
  };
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
  const std::string body = "<external name='body'/>";
  using Result = std::optional<std::pair<std::string, Translation>>;
  struct Case {
    std::string payloads;
    Result result;
  };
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

}  // namespace
