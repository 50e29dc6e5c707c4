/*
 * Exercises the translation store against a real database, mostly through the Pool overloads. The
 * message tests insert messages, send translations through the fixture's add and then check the
 * returned message and the number of held rows. The language tests cover the pure selection
 * functions first and then a round trip through contact_language.
 */
#include "tessarin_data/db/message_translation.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "tessarin_data/db/message_test_support.hpp"

namespace tessarin_data::db::message {
namespace {
namespace message_translation_test {

using namespace test_support;
using tessarin_core::enums::MessageEncryptionState;
using translation::ContactLanguage;

// Fixes what the cases share, the chat bob@x and a creation time of 50, so that a test varies only
// target, sender, translation and encryption.
class TranslationTest : public MessageStoreTest {
 protected:
  std::optional<XmppMessage> add(const std::string& target, const std::string& sender,
                                 const MessageTranslation& t, bool encrypted) {
    return block(merge_or_hold_translation(pool(), kAccount, "bob@x", target, sender, t, encrypted,
                                           50))
        .value();
  }
};

// The steps share one database and depend on their order, because both the translations on t1 and
// the held rows accumulate.
TEST_F(TranslationTest, TranslationsAttachToTheSendersTextMessagesOnly) {
  base::log::LogCapture::instance();
  ASSERT_TRUE(insert(message("bob@x", "t1", 100, "bob@x")));
  auto image = message("bob@x", "img", 100, "bob@x");
  image.msg_type = tessarin_core::enums::MessageType::Image;
  ASSERT_TRUE(insert(image));
  auto secret = message("bob@x", "enc", 100, "bob@x");
  secret.encryption_state = MessageEncryptionState::Encrypted;
  ASSERT_TRUE(insert(secret));

  const MessageTranslation de{"de", "Hallo", "en", "e", false};
  const MessageTranslation de2{"de", "Servus", "en", "e", false};
  auto added = add("t1", "bob@x", de, false);
  ASSERT_TRUE(added.has_value());
  // The message was inserted without a language, so it takes the translation's source language.
  EXPECT_EQ(added->lang, "en");
  add("t1", "bob@x", de, false);
  // Two entries after three calls: the repeated "Hallo" was not added again, while "Servus" in the
  // same language was.
  EXPECT_EQ(add("t1", "bob@x", de2, false)->translations.size(), 2u);

  struct Case {
    const char* what;
    std::string target, sender;
    bool encrypted, attached;
    const char* held;
  };
  // The held counts are running totals. The second case parks the one row, and the "1" in the
  // later cases shows that they add none: two are cleartext and dropped, the last attaches.
  const Case cases[] = {
      {"other sender, cleartext", "t1", "eve@x", false, false, "0"},
      {"other sender, encrypted", "t1", "eve@x", true, false, "1"},
      {"image, cleartext", "img", "bob@x", false, false, "1"},
      {"cleartext for encrypted", "enc", "bob@x", false, false, "1"},
      {"encrypted for encrypted", "enc", "bob@x", true, true, "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add(c.target, c.sender, de, c.encrypted).has_value(), c.attached) << c.what;
    EXPECT_EQ(count("pending_message_translations"), c.held) << c.what;
  }
  EXPECT_TRUE(base::log::LogCapture::instance().contains(
      "cleartext translation for encrypted enc in bob@x rejected"));
}

// Covers the whole path of a translation that overtakes its message: held, message stored, then
// resolved.
TEST_F(TranslationTest, HeldTranslationsApplyWhenTheirMessageArrives) {
  const MessageTranslation fr{"fr", "Salut", "en", "e", true};
  EXPECT_EQ(add("later", "bob@x", fr, true), std::nullopt);
  // A row whose JSON cannot be read sits beside the good one; resolving has to skip it and still
  // apply the other.
  exec(
      "INSERT INTO pending_message_translations (account, chat_id, target_id, sender, lang,"
      " translation_json) VALUES ('me@x', 'bob@x', 'later', 'bob@x', 'xx', 'garbage')");
  auto later = message("bob@x", "later", 100, "bob@x");
  // Set beforehand to show that the translation's source language "en" does not overwrite a
  // language the message already has.
  later.lang = "en-GB";
  ASSERT_TRUE(insert(later));
  auto resolved =
      block(resolve_pending_translations_for_message(pool(), kAccount, "bob@x", "later")).value();
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->translations, std::vector<MessageTranslation>{fr});
  EXPECT_EQ(resolved->lang, "en-GB");
  // Zero means that the unreadable row was removed along with the applied one.
  EXPECT_EQ(count("pending_message_translations"), "0");
}

TEST(ContactLanguage, ChoosesThePinnedThenVcardThenObservedLanguage) {
  EXPECT_EQ(translation::split_langs(" de, ,fr ,,"), (std::vector<std::string>{"de", "fr"}));
  struct Case {
    ContactLanguage language;
    std::optional<std::string> resolved;
  };
  // In order: only an observed language, a pinned one beating all others, a blank pinned one
  // giving way to the first vCard language, and nothing set at all.
  const Case cases[] = {
      {{.observed_lang = "it"}, "it"},
      {{.pinned_lang = "es", .vcard_langs = {"de"}, .observed_lang = "it"}, "es"},
      {{.pinned_lang = "  ", .vcard_langs = {"de", "fr"}}, "de"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(translation::resolved_contact_lang(c.language), c.resolved);
  EXPECT_EQ(translation::effective_outgoing_lang({}, ""), "");
  EXPECT_EQ(translation::effective_outgoing_lang({.outgoing_lang = " pt "}, "en"), "pt");
  EXPECT_EQ(translation::effective_outgoing_lang({}, " en"), "en");
}

// Writes each column with its own call and expects all of them together, which would fail if one
// upsert reset what another had stored.
TEST_F(TranslationTest, ContactLanguageRowsAreWrittenColumnByColumn) {
  using tessarin_core::enums::ChatTranslationMode;
  EXPECT_EQ(block(translation::load_contact_language(pool(), kAccount, "bob@x")).value(),
            ContactLanguage{});
  // The first call creates the row; the following four take the conflict branch and update it.
  run([&](SQLite::Database& db) {
    translation::set_pinned_lang(db, kAccount, "bob@x", "es");
    translation::set_auto_translate(db, kAccount, "bob@x", ChatTranslationMode::Always);
    translation::set_outgoing_lang(db, kAccount, "bob@x", "pt");
    translation::record_vcard_langs(db, kAccount, "bob@x", {"de", "fr"}, 7);
    translation::record_observed_lang(db, kAccount, "bob@x", "it", 8);
  });
  const ContactLanguage expected{"es", {"de", "fr"}, 7, "it", ChatTranslationMode::Always, "pt"};
  EXPECT_EQ(block(translation::load_contact_language(pool(), kAccount, "bob@x")).value(), expected);
  // Puts a word into the column that is no known mode, to reach the fallback to Inherit on
  // loading.
  exec("UPDATE contact_language SET auto_translate = 'sometimes'");
  EXPECT_EQ(
      block(translation::load_contact_language(pool(), kAccount, "bob@x")).value().auto_translate,
      ChatTranslationMode::Inherit);
}

}  // namespace message_translation_test
}  // namespace
}  // namespace tessarin_data::db::message
