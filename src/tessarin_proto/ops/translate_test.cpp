/*
 * Checks the language decisions behind outgoing translation: which target fits a contact, how a
 * tag is reduced to its primary subtag, whether translation is wanted, and which languages a
 * fetched vCard gives. The target cases are a table fed to one parameterised test, while the
 * others call their function directly. Only the test of the wanted decision changes shared state,
 * the global setting, so it works under an isolation object.
 */
#include "tessarin_proto/ops/translate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tessarin_core/settings.hpp"
#include "tessarin_proto/env_test_support.hpp"

namespace tessarin_proto::ops::translate {
namespace {
namespace translate_test {

struct TargetCase {
  std::string own;
  std::string contact;
  std::string outgoing;
  // Keyed by target language. The value names the engine and plays no part in the expected result.
  Targets targets;
  std::optional<std::string> want;
};

class TranslationTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TranslationTargetTest, ChoosesTheContactsLanguageAmongTheInstalledTargets) {
  const TargetCase& c = GetParam();
  EXPECT_EQ(translation_target(c.own, c.contact, c.outgoing, c.targets), c.want);
}

// The two pt-BR rows differ only in their targets. With pt and es the primary subtag decides,
// while PT-br equals the full tag when case is ignored, so it beats pt and comes back in the
// service's own spelling.
INSTANTIATE_TEST_SUITE_P(
    Languages, TranslationTargetTest,
    ::testing::Values(
        // Same primary subtag: nothing to translate.
        TargetCase{"de", "de-AT", "de", {{"de", ""}, {"en", ""}}, std::nullopt},
        // The user already writes in another language.
        TargetCase{"de", "fr", "en", {{"fr", ""}}, std::nullopt},
        TargetCase{"de-DE", "pt-BR", "de", {{"pt", "m"}, {"es", "m"}}, "pt"},
        TargetCase{"de-DE", "pt-BR", "de", {{"pt", "m"}, {"PT-br", "m"}}, "PT-br"},
        TargetCase{"de", "ZH_Hant", "de", {{"zh", ""}}, "zh"},
        TargetCase{"de", "fi", "de", {{"sv", ""}}, std::nullopt}));

TEST(PrimarySubtag, CutsAtTheFirstSeparatorAndLowerCases) {
  EXPECT_EQ(primary_subtag("pt-BR"), "pt");
  EXPECT_EQ(primary_subtag("zh_Hant"), "zh");
  EXPECT_EQ(primary_subtag(" DE "), "de");
  EXPECT_EQ(primary_subtag(""), "");
}

TEST(TranslationWanted, ModeDecidesAndInheritFollowsTheSetting) {
  using tessarin_core::enums::ChatTranslationMode;
  test_support::Isolated isolated;
  // Both settings are needed: Always must hold while the setting is false, Never while it is true,
  // and Inherit must change with it.
  for (bool global : {false, true}) {
    tessarin_core::settings::set_auto_translate_outgoing(global);
    EXPECT_TRUE(translation_wanted({.auto_translate = ChatTranslationMode::Always}));
    EXPECT_FALSE(translation_wanted({.auto_translate = ChatTranslationMode::Never}));
    EXPECT_EQ(translation_wanted({.auto_translate = ChatTranslationMode::Inherit}), global);
  }
}

TEST(VcardLanguages, ReadsTheItemsOfAFetchedVcardOnly) {
  // Document order is it, en, fr with preferences 2, none and +1, so the expected order is fr, it,
  // en. The spaces around fr must be trimmed.
  const std::string vcard =
      "<vcard xmlns='urn:ietf:params:xml:ns:vcard-4.0'>"
      "<lang><parameters><pref>2</pref></parameters><language-tag>it</language-tag></lang>"
      "<lang><language-tag>en</language-tag></lang>"
      "<lang><parameters><pref>+1</pref></parameters><language-tag> fr </language-tag></lang>"
      "</vcard>";
  // The first item has no child and so adds no payload; reading must go on to the second.
  const std::string items =
      "<pubsub xmlns='http://jabber.org/protocol/pubsub'>"
      "<items node='urn:xmpp:vcard4'><item id='other'/><item id='current'>" +
      vcard + "</item></items></pubsub>";
  const struct {
    std::string element;
    std::vector<std::string> want;
  } cases[] = {
      {items, {"fr", "it", "en"}},
      // Another publish-subscribe form, and a bare vCard, give nothing.
      {"<pubsub xmlns='http://jabber.org/protocol/pubsub'><publish node='urn:xmpp:vcard4'>"
       "<item>" +
           vcard + "</item></publish></pubsub>",
       {}},
      {vcard, {}},
  };
  for (const auto& c : cases) {
    auto element = xmpp::Element::parse(c.element);
    ASSERT_TRUE(element) << c.element;
    EXPECT_EQ(vcard_languages(*element), c.want) << c.element;
  }
}

}  // namespace translate_test
}  // namespace
}  // namespace tessarin_proto::ops::translate
