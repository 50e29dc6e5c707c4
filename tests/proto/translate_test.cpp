// The outgoing translation of a message against a stand-in translation service on a private
// bus, with the contact's languages and capabilities in the process-wide database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>

#include "data_dirs.hpp"
#include "fixtures/dbus/private_bus.hpp"
#include "fixtures/dbus/service_thread.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_data/db/message_translation.hpp"
#include "tessarin_proto/ops/translate.hpp"

namespace tessarin_test::proto {
namespace {
namespace translate_test {

using tessarin_core::enums::ChatTranslationMode;
using tessarin_data::dbus::Connection;
using tessarin_data::dbus::Message;
using tessarin_data::dbus::Value;
using tessarin_test::dbus::PrivateBus;
using tessarin_test::dbus::ServiceThread;
using ::testing::ElementsAre;
namespace translate = tessarin_proto::ops::translate;
namespace db_translation = tessarin_data::db::translation;

// Runs the translation code against a fake D-Bus service and checks both the result and the calls
// that were made to get it. SetUp starts the bus, then the service on it, whose handler logs calls
// into calls_ under mutex_. A test writes its contact into the database, runs a coroutine to its
// end through block(), and then compares calls() with the expected list. The database outlives a
// single test, so contact() gives out fresh addresses; calls_ belongs to the fixture object and
// starts empty in each test.
class OutgoingTranslation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = PrivateBus::start({});
    ASSERT_TRUE(bus.has_value()) << bus.error().to_string();
    bus_ = std::move(*bus);
    // Targets per source language; the translation of every text is "[" target "] " text.
    auto service =
        ServiceThread::start("org.mkiol.Speech", [this](Connection& c, const Message& call) {
          const auto args = call.args().value();
          const std::string first = *args.at(0).get_if<std::string>();
          {
            // Logged before any reply goes out, so a test that has its answer finds the call in
            // calls(). The lock covers just the append, as the handler and the test body may run
            // on different threads.
            std::lock_guard lock(mutex_);
            calls_.push_back(call.member() + " " + first);
          }
          if (call.member() == "MntGetOutLangs") {
            std::vector<std::pair<std::string, Value>> targets;
            // Only the bare subtags have targets. "de-DE" or "en-GB" gets an empty dictionary,
            // which is what makes the caller ask again with "de" or "en".
            if (first == "de" || first == "en") {
              targets = {{"pt", Value("model-pt")}, {"es", Value("model-es")}};
            }
            tessarin_test::dbus::reply(c, call, {Value::string_dict(targets)});
            return;
          }
          const std::string target = *args.at(2).get_if<std::string>();
          // The reply carries just the number 1; the text follows in the signal below, which
          // repeats that number as its last argument. For target "pt" and text "Hallo" the signal
          // brings "[pt] Hallo".
          tessarin_test::dbus::reply(c, call, {Value(std::int32_t{1})});
          auto done = Message::signal("/", "org.mkiol.Speech", "MntTranslateFinished");
          ASSERT_TRUE(done.has_value());
          ASSERT_TRUE(
              done->append({args.at(1), Value(target), Value(fmt::format("[{}] {}", target, first)),
                            Value("m"), Value(std::int32_t{1})}));
          ASSERT_TRUE(c.send(*done).has_value());
        });
    ASSERT_TRUE(service.has_value()) << service.error().to_string();
    service_ = std::move(*service);
    tessarin_core::settings::set_own_language("de-DE");
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Returns once the write has ended, so the captured references stay valid and later reads see
  // the rows. The assertion leaves this helper alone: after a failure the calling test goes on.
  template <class F>
  void write(F function) {
    auto ran = block(database().run([&](SQLite::Database& db) -> base::Result<void> {
      function(db);
      return base::ok();
    }));
    ASSERT_TRUE(ran) << ran.error().to_string();
  }

  template <class T>
  T block(rt::Task<T> task) {
    return rt::test_support::block_on(loop_.executor(), std::move(task));
  }

  // A new contact reading Brazilian Portuguese, translated always.
  std::string contact() {
    const std::string jid = fmt::format("c{}@x", next_contact_++);
    write([&](SQLite::Database& db) {
      // "pt-BR" is not among the targets the service offers, so a translation has to settle for
      // "pt".
      db_translation::set_pinned_lang(db, kAccount, jid, "pt-BR");
      db_translation::set_auto_translate(db, kAccount, jid, ChatTranslationMode::Always);
    });
    return jid;
  }

  translate::OutgoingTranslations translations(const std::string& chat, std::string text,
                                               bool group = false) {
    tessarin_core::controller::SendMessageCommand command{
        .chat_id = tessarin_core::models::ChatId::from_str(chat).value(),
        .local_id = tessarin_core::controller::LocalMessageId::from_unique("t"),
        .content = {tessarin_core::controller::OutgoingMessageContent::Text{.text =
                                                                                std::move(text)}},
        .is_group = group};
    return block(translate::load_translations(kAccount, command));
  }

  inline static const std::string kAccount = "me@x";
  // Static, so numbering goes on across the tests of the process: c0@x, c1@x and so on, with no
  // rows left by an earlier test.
  static inline std::atomic<int> next_contact_{0};
  rt::Arbiter loop_{"xmpp-system"};
  // Declared before service_, so it is destroyed after it and the bus outlasts the service that
  // uses it.
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<ServiceThread> service_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST_F(OutgoingTranslation, TranslatesIntoTheContactsLanguageThroughTheService) {
  const std::string jid = contact();
  auto out = translations(jid, "Hallo");
  EXPECT_EQ(out.outgoing_lang, "de-DE");
  // The exact source has no targets, its primary subtag has.
  EXPECT_THAT(calls(),
              ElementsAre("MntGetOutLangs de-DE", "MntGetOutLangs de", "MntTranslate Hallo"));
  ASSERT_EQ(out.translations.size(), 1u);
  // Two targets were offered, but just the one that fits the contact is used. lang is the
  // service's "pt", not the pinned "pt-BR", while source_lang stays "de-DE" although the targets
  // were found under "de". engine is the value paired with "pt" in the dictionary.
  EXPECT_EQ(out.translations[0], (tessarin_core::models::MessageTranslation{.lang = "pt",
                                                                            .body = "[pt] Hallo",
                                                                            .source_lang = "de-DE",
                                                                            .engine = "model-pt",
                                                                            .reviewed = false}));
}

TEST_F(OutgoingTranslation, NothingIsAskedWhenNoTranslationIsWanted) {
  const std::string without_support = contact();
  write([&](SQLite::Database& db) {
    // contact() has set the mode to Always, so the capabilities alone must stop this one: the
    // presence row points to version v1, and the row below gives v1 a single feature, receipts.
    db.exec(
        fmt::format("INSERT INTO contact_presence (account, jid, resource, status, caps_ver)"
                    " VALUES ('me@x', '{}', 'phone', 'online', 'v1')",
                    without_support));
    db.exec(
        "INSERT OR IGNORE INTO entity_caps (account, ver, feature) VALUES ('me@x', 'v1',"
        " 'urn:xmpp:receipts')");
  });
  const std::string never = contact();
  write([&](SQLite::Database& db) {
    // Replaces the Always that contact() stored; the pinned language stays.
    db_translation::set_auto_translate(db, kAccount, never, ChatTranslationMode::Never);
  });
  // Set up just like the contact that is translated in the first test, so the empty text and the
  // group flag are the only reasons left in its two cases.
  const std::string reader = contact();

  for (const auto& [chat, text, group] :
       {std::tuple{without_support, "Hallo", false}, std::tuple{never, "Hallo", false},
        std::tuple{reader, "", false}, std::tuple{reader, "Hallo", true}}) {
    auto out = translations(chat, text, group);
    EXPECT_EQ(out.outgoing_lang, "de-DE") << chat;
    EXPECT_TRUE(out.translations.empty()) << chat;
  }
  // Checked after all four cases: not even the target lookup may reach the service.
  EXPECT_TRUE(calls().empty());
}

TEST_F(OutgoingTranslation, TargetsFallBackToThePrimarySubtagOnce) {
  // The first half of the pair is the tag that had targets, "en", not the "en-GB" asked for.
  EXPECT_EQ(
      block(translate::load_targets("en-GB")),
      (std::pair<std::string, translate::Targets>{"en", {{"es", "model-es"}, {"pt", "model-pt"}}}));
  // "fi" has no longer form to cut, so an empty answer is final: one call, and three in the list
  // below rather than four.
  EXPECT_EQ(block(translate::load_targets("fi")),
            (std::pair<std::string, translate::Targets>{"fi", {}}));
  EXPECT_THAT(calls(),
              ElementsAre("MntGetOutLangs en-GB", "MntGetOutLangs en", "MntGetOutLangs fi"));
}

}  // namespace translate_test
}  // namespace
}  // namespace tessarin_test::proto
