// The chat information query of the chat state actor over a real database file, with a
// stand-in translation service on a private bus for the translation checks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/dbus/private_bus.hpp"
#include "fixtures/dbus/service_thread.hpp"
#include "tessarin_app/chat/state/test_support.hpp"
#include "tessarin_core/settings.hpp"

namespace {
namespace chat_info_test {

namespace db = tessarin_session::actor::test_support;
namespace messages = tessarin_app::chat::state::messages;
using tessarin_app::chat::state::test_support::ChatStateHarness;
using tessarin_core::models::ChatId;
using tessarin_core::models::ChatInfoPayload;
using tessarin_core::models::TranslationBlockedReason;
using tessarin_data::dbus::Connection;
using tessarin_data::dbus::Message;
using tessarin_data::dbus::Value;
using tessarin_test::dbus::PrivateBus;
using tessarin_test::dbus::ServiceThread;

constexpr const char* kInfoAccount = "info@x";

// The rows are seeded once for the whole suite, while the bus and the translation service are made
// anew for each test. Both tests only query, so neither depends on the other having run.
class ChatInfoQuery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tessarin_core::settings::set_own_language("de-DE");
    // Rooms and their cached features.
    db::exec(
        "INSERT INTO chats (id, account, is_group, notification_setting) VALUES"
        " ('never@conference.x', 'info@x', 1, 'never'),"
        " ('members@conference.x', 'info@x', 1, NULL),"
        " ('public@conference.x', 'info@x', 1, NULL),"
        " ('uncached@conference.x', 'info@x', 1, NULL)");
    // With a NULL setting the cached features decide the default: a members-only room reads as 0,
    // a public one as 1, and so does the room without a cache row. The first room is members-only
    // as well, yet its stored 'never' wins and reads as 2.
    db::exec(
        "INSERT INTO disco_cache (entity, node, features_json) VALUES"
        " ('never@conference.x', '', '[\"muc_membersonly\"]'),"
        " ('members@conference.x', '', '[\"muc_membersonly\"]'),"
        " ('public@conference.x', '', '[\"muc_public\"]')");
    // One-to-one chats: names from the roster, languages, encryption.
    db::exec(
        "INSERT INTO chats (id, account) VALUES ('plain@x', 'info@x'), ('named@x', 'info@x'),"
        " ('legacy@x', 'info@x'), ('nomodel@x', 'info@x'), ('model@x', 'info@x')");
    // For this contact `name` comes back as the assigned nick and `remote_nick` as the published
    // one.
    db::exec(
        "INSERT INTO roster (account, jid, local_nick, name, remote_nick) VALUES"
        " ('info@x', 'named@x', '', 'Roster Name', 'Published')");
    // 'fi' is a language the service offers no model for. 'pt-BR' is not offered literally either,
    // but model@x must still count as translatable through the plain "pt" model. The stored
    // 'always' is answered as 1.
    db::exec(
        "INSERT INTO contact_language (account, jid, pinned_lang, auto_translate, outgoing_lang)"
        " VALUES ('info@x', 'legacy@x', 'pt-BR', 'always', ''),"
        " ('info@x', 'nomodel@x', 'fi', 'always', ''),"
        " ('info@x', 'model@x', 'pt-BR', 'always', 'de')");
    // legacy@x has the same peer language as model@x, so the encryption mode is what turns its
    // answer into NoOmemo2Devices.
    db::exec(
        "INSERT INTO chat_encryption (account, chat_id, mode) VALUES"
        " ('info@x', 'legacy@x', 'omemo_legacy')");
  }

  void SetUp() override {
    // The bus has to be up before the service that is to be reached on it. A failed ASSERT here
    // ends the set-up, and GoogleTest then skips the test body.
    auto bus = PrivateBus::start({});
    ASSERT_TRUE(bus.has_value()) << bus.error().to_string();
    bus_ = std::move(*bus);
    // Models from German into Portuguese and Spanish only.
    auto service = ServiceThread::start("org.mkiol.Speech", [](Connection& c, const Message& call) {
      // The first argument is the source language. Any language but German gets an empty
      // dictionary, a valid answer that means no targets, not an error.
      const auto args = call.args().value();
      const std::string source = *args.at(0).get_if<std::string>();
      std::vector<std::pair<std::string, Value>> targets;
      if (source == "de" || source == "de-DE") {
        targets = {{"pt", Value("model-pt")}, {"es", Value("model-es")}};
      }
      tessarin_test::dbus::reply(c, call, {Value::string_dict(targets)});
    });
    ASSERT_TRUE(service.has_value()) << service.error().to_string();
    service_ = std::move(*service);
  }

  // Members are destroyed in reverse order, so the service stops before its bus goes away.
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<ServiceThread> service_;
};

ChatId chat_id_of(const std::string& text) {
  return ChatId::from_str(text).value();
}

TEST_F(ChatInfoQuery, AnswersTheSettingInForceTheNamesAndWhyTranslationIsBlocked) {
  ChatStateHarness harness(kInfoAccount);
  // One row per chat with the expected answer; `chat` is at once the id asked for and the id that
  // both `chat_id` and `chat.id` must echo, even for the absent chat.
  const struct {
    const char* chat;
    bool success;
    std::int32_t effective;
    const char* assigned;
    const char* published;
    const char* peer_lang;
    std::int32_t auto_translate;
    TranslationBlockedReason blocked;
  } cases[] = {
      {"absent@x", false, 0, "", "", "", 0, TranslationBlockedReason::None},
      {"never@conference.x", true, 2, "", "", "", 0, TranslationBlockedReason::None},
      {"members@conference.x", true, 0, "", "", "", 0, TranslationBlockedReason::None},
      {"public@conference.x", true, 1, "", "", "", 0, TranslationBlockedReason::None},
      {"uncached@conference.x", true, 1, "", "", "", 0, TranslationBlockedReason::None},
      {"plain@x", true, 0, "", "", "", 0, TranslationBlockedReason::None},
      {"named@x", true, 0, "Roster Name", "Published", "", 0, TranslationBlockedReason::None},
      {"legacy@x", true, 0, "", "", "pt-BR", 1, TranslationBlockedReason::NoOmemo2Devices},
      {"nomodel@x", true, 0, "", "", "fi", 1, TranslationBlockedReason::NoModelForLanguage},
      {"model@x", true, 0, "", "", "pt-BR", 1, TranslationBlockedReason::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    // An unknown chat is still a proper reply with `success` false, so `value()` holds for each
    // row of the table.
    const ChatInfoPayload info = harness.send(messages::GetChatInfo{chat_id_of(c.chat)}).value();
    EXPECT_EQ(info.success, c.success);
    EXPECT_EQ(info.message, "");
    EXPECT_EQ(info.chat_id.str(), c.chat);
    EXPECT_EQ(info.chat.id.str(), c.chat);
    EXPECT_EQ(info.effective_notification_setting, c.effective);
    EXPECT_EQ(info.assigned_nick, c.assigned);
    EXPECT_EQ(info.published_nick, c.published);
    EXPECT_EQ(info.peer_lang, c.peer_lang);
    EXPECT_EQ(info.auto_translate, c.auto_translate);
    EXPECT_EQ(info.translation_blocked_reason, c.blocked);
    // The default follows the application's own language, so model@x answers "de-DE" here although
    // its row stores 'de' as outgoing language.
    EXPECT_EQ(info.outgoing_lang_default, c.success ? "de-DE" : "");
  }
}

TEST_F(ChatInfoQuery, WithoutAnAccountAnExistingChatReadsAsAbsent) {
  ChatStateHarness harness("");
  const ChatInfoPayload info = harness.send(messages::GetChatInfo{chat_id_of("plain@x")}).value();
  // plain@x is stored under info@x and succeeds in the test above. Comparing the whole payload
  // shows that no field of the stored chat slips into the answer.
  EXPECT_EQ(info, ChatInfoPayload::missing(chat_id_of("plain@x"), ""));
}

}  // namespace chat_info_test
}  // namespace
