// The Speech Note client against a stand-in service on a private bus.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/log_capture.hpp"
#include "fixtures/dbus/private_bus.hpp"
#include "fixtures/dbus/service_thread.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_data/dbus/bus.hpp"
#include "tessarin_data/speech_note/provider.hpp"

namespace {

using namespace std::chrono_literals;
using base::log::Level;
using tessarin_data::dbus::Connection;
using tessarin_data::dbus::Dict;
using tessarin_data::dbus::Message;
using tessarin_data::dbus::Struct;
using tessarin_data::dbus::Value;
using tessarin_test::dbus::PrivateBus;
using tessarin_test::dbus::ServiceThread;
namespace provider = tessarin_data::speech_note::provider;

// Runs the client against handlers scripted per test and checks the value returned, the method
// calls that reached the service and what the client logged. SetUp starts the log capture and a
// bus without the service; a test that needs one then calls serve, whose wrapper records a call
// before the test's handler answers it. The handler runs while the test's thread waits in the
// client, so the records are shared under a mutex. A translation takes two messages: the reply
// gives a task number, and a later signal with that number carries the text.
constexpr std::string_view kLog = "tessarin_data::speech_note::provider";
// Short waits for results that are never sent; answered calls get the real time-outs.
constexpr provider::Timeouts kImpatient{.reply = 5s, .result = 500ms};

// A MntTranslateFinished signal from the object "/" of the connection that sends it.
Message finished(std::int32_t task, std::string_view text) {
  // The text is the third argument and the task number the last; the tests vary only these two.
  auto signal = Message::signal("/", "org.mkiol.Speech", "MntTranslateFinished");
  EXPECT_TRUE(signal.has_value());
  EXPECT_TRUE(signal->append({Value("en"), Value("de"), Value(text), Value("m"), Value(task)}));
  return *signal;
}

// A helper of its own because ASSERT_TRUE needs a function that returns void; a failure leaves
// this helper and not the handler that called it.
void send(Connection& c, const Message& m) {
  ASSERT_TRUE(c.send(m).has_value());
}

class SpeechNote : public ::testing::Test {
 protected:
  // The activatable name is an unrelated one, so a client that took just any activatable service
  // for Speech Note would fail the first check of the is_installed test.
  void SetUp() override {
    log_.restart();
    auto bus = PrivateBus::start({.activatable_names = {"org.example.Other"}});
    ASSERT_TRUE(bus.has_value()) << bus.error().to_string();
    bus_ = std::move(*bus);
  }

  // Serves org.mkiol.Speech; every method call is recorded, then handed to `handler`.
  void serve(ServiceThread::Handler handler) {
    auto service = ServiceThread::start(
        "org.mkiol.Speech", [this, handler](Connection& c, const Message& call) {
          {
            // Held only while recording, so the handler runs unlocked. Recording comes before the
            // answer: once a client call has its reply, its entry is there to be checked.
            std::lock_guard lock(mutex_);
            // Gives entries such as "MntGetOutLangs s": the member, a space and the D-Bus
            // signature of the arguments, here one string.
            calls_.push_back(call.member() + " " + call.signature());
            args_.push_back(call.args().value());
          }
          handler(c, call);
        });
    ASSERT_TRUE(service.has_value()) << service.error().to_string();
    service_ = std::move(*service);
  }

  // Returns a copy made under the lock, so a test can compare it while the service may still be
  // recording.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::vector<Value>> args() {
    std::lock_guard lock(mutex_);
    return args_;
  }

  // Looks only at warnings under the client's own log name; the Debug lines about missing targets
  // do not count.
  bool warned(std::string_view message) { return log_.contains(Level::Warn, kLog, message); }

  base::log::ScopedLogCapture log_;
  std::unique_ptr<PrivateBus> bus_;
  // Null until serve is called; tests that leave it null run the client against a bus where the
  // service's name has no owner.
  std::unique_ptr<ServiceThread> service_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  // Filled under the same lock as calls_, so equal indexes belong to the same call.
  std::vector<std::vector<Value>> args_;
};

TEST_F(SpeechNote, IsInstalledWhenRunningOrActivatable) {
  EXPECT_FALSE(provider::is_installed());
  // This handler answers nothing: owning the name must be enough to count as installed.
  serve([](Connection&, const Message&) {});
  EXPECT_TRUE(provider::is_installed());
  // With the running service gone, the next positive answer can only come from the activatable
  // name.
  service_.reset();

  // The fixture's bus is still up and offers no Speech Note, so a true result also shows that the
  // client now asks this second bus.
  auto activatable = PrivateBus::start({.activatable_names = {"org.mkiol.Speech"}});
  ASSERT_TRUE(activatable.has_value());
  EXPECT_TRUE(provider::is_installed());
  activatable->reset();

  // Nothing listens at this address; a failed connection must read as not installed.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessarin-test-bus", 1);
  EXPECT_FALSE(provider::is_installed());
}

TEST_F(SpeechNote, AvailableTargetsMapsLanguagesToModelIds) {
  serve([](Connection& c, const Message& call) {
    const auto source = *call.args().value().at(0).get_if<std::string>();
    // The three values cover the shapes a model id may arrive in: a plain string is taken as it
    // is, a struct yields the string inside it ("fr-model", not the 1), and a number keeps the
    // language but with an empty id.
    if (source == "en") {
      tessarin_test::dbus::reply(
          c, call,
          {Value::string_dict({{"de", Value("opus-en-de")},
                               {"fr", Value(Struct{{Value(std::int32_t{1}), Value("fr-model")}})},
                               {"it", Value(std::int32_t{5})}})});
    } else if (source == "xx") {
      tessarin_test::dbus::reply(c, call, {Value("not a dictionary")});
    } else {
      tessarin_test::dbus::reply_error(c, call, "org.mkiol.Speech.Error", "unknown language");
    }
  });

  const provider::TargetMap want = {{"de", "opus-en-de"}, {"fr", "fr-model"}, {"it", ""}};
  EXPECT_EQ(provider::available_targets_blocking("en"), want);
  EXPECT_EQ(calls(), std::vector<std::string>{"MntGetOutLangs s"});

  // An error reply and a reply of the wrong type both end as an empty map, with the reason logged
  // at Debug level.
  EXPECT_TRUE(provider::available_targets_blocking("zz").empty());
  EXPECT_TRUE(
      log_.contains(Level::Debug, kLog, "speech note: no targets for zz: unknown language"));
  EXPECT_TRUE(provider::available_targets_blocking("xx").empty());
  EXPECT_TRUE(log_.contains(
      Level::Debug, kLog,
      "speech note: no targets for xx: D-Bus argument type mismatch at position 0: expected "
      "'a', found 's'"));

  EXPECT_TRUE(provider::available_targets_blocking("").empty());
  // The three calls are those for en, zz and xx.
  EXPECT_EQ(calls().size(), 3u);  // the empty source asked nothing
}

// The wording of the log line is left open here; only its presence is checked.
TEST_F(SpeechNote, AvailableTargetsWithoutServiceIsEmpty) {
  EXPECT_TRUE(provider::available_targets_blocking("en").empty());
  EXPECT_TRUE(log_.any_from(kLog));
}

// Each wrong signal differs from the right one in one respect: the forgeries carry task 7 but come
// from another connection, and the owner's first signal carries task 8. Accepting either would
// return its text instead of "Hallo Welt".
TEST_F(SpeechNote, TranslationComesOnlyFromTheOwnersSignalForItsTask) {
  auto impostor = ServiceThread::start("", [](Connection&, const Message&) {});
  ASSERT_TRUE(impostor.has_value());
  serve([&](Connection& c, const Message& call) {
    tessarin_test::dbus::reply(c, call, {Value(std::int32_t{7})});
    // The caller's bus name lets the second forgery be addressed to the client directly; the
    // daemon delivers such a signal without a matching subscription.
    const std::string client = call.sender();
    (*impostor)->run([&](Connection& fake) {
      send(fake, finished(7, "forged broadcast"));
      Message direct = finished(7, "forged direct");
      ASSERT_TRUE(direct.set_destination(client).has_value());
      send(fake, direct);
      // A round trip through the daemon: both forgeries are routed before the service speaks.
      ASSERT_TRUE(tessarin_data::dbus::name_has_owner(fake, "org.mkiol.Speech", 20s));
    });
    send(c, finished(8, "another task"));
    send(c, finished(7, "Hallo Welt"));
  });

  EXPECT_EQ(provider::translate_blocking("Hello world", "en", "de"), "Hallo Welt");
  ASSERT_EQ(args().size(), 1u);
  EXPECT_EQ(args()[0], (std::vector<Value>{Value("Hello world"), Value("en"), Value("de")}));
  // Ignored signals leave no trace in the log.
  EXPECT_FALSE(log_.any_from(kLog));
}

// Here no genuine signal follows the forged one, so the only right outcome is the time-out.
// kImpatient cuts that wait to 500 ms.
TEST_F(SpeechNote, SignalsFromOthersThanTheOwnerAreIgnored) {
  auto impostor = ServiceThread::start("", [](Connection&, const Message&) {});
  ASSERT_TRUE(impostor.has_value());
  serve([&](Connection& c, const Message& call) {
    tessarin_test::dbus::reply(c, call, {Value(std::int32_t{3})});
    (*impostor)->run([](Connection& fake) { send(fake, finished(3, "forged")); });
  });

  EXPECT_EQ(provider::translate_blocking("Hello", "en", "de", kImpatient), std::nullopt);
  EXPECT_TRUE(warned("speech note: en to de failed: speech note timed out translating"));
}

// The text picks the failure and the calls use different target languages, so a warning left by an
// earlier call cannot satisfy a later check.
TEST_F(SpeechNote, TranslationFailuresGiveNothing) {
  serve([](Connection& c, const Message& call) {
    const auto text = *call.args().value().at(0).get_if<std::string>();
    if (text == "refuse") {
      tessarin_test::dbus::reply(c, call, {Value(std::int32_t{-1})});
    } else if (text == "empty") {
      tessarin_test::dbus::reply(c, call, {Value(std::int32_t{4})});
      send(c, finished(4, ""));
    } else if (text == "error") {
      tessarin_test::dbus::reply_error(c, call, "org.mkiol.Speech.Error", "model missing");
    } else if (text == "shape") {
      // An unsigned task number has D-Bus type 'u' where the client expects 'i'; it must be
      // reported and not converted.
      tessarin_test::dbus::reply(c, call, {Value(std::uint32_t{4})});
    }  // "silent" gets no answer
  });

  EXPECT_EQ(provider::translate_blocking("refuse", "en", "de"), std::nullopt);
  EXPECT_TRUE(warned("speech note: en to de failed: speech note refused the translation"));

  EXPECT_EQ(provider::translate_blocking("error", "en", "fr"), std::nullopt);
  EXPECT_TRUE(warned("speech note: en to fr failed: model missing"));

  EXPECT_EQ(provider::translate_blocking("shape", "en", "it"), std::nullopt);
  EXPECT_TRUE(warned(
      "speech note: en to it failed: D-Bus argument type mismatch at position 0: expected 'i', "
      "found 'u'"));

  // Shortens only the wait for the reply, which never comes here, so the call ends before any task
  // exists.
  EXPECT_EQ(provider::translate_blocking("silent", "en", "es", {.reply = 300ms}), std::nullopt);
  EXPECT_TRUE(log_.any_from(kLog));

  // Drops the warnings of the cases above, which would otherwise make the last check fail.
  log_.restart();
  EXPECT_EQ(provider::translate_blocking("empty", "en", "de"), std::nullopt);
  EXPECT_FALSE(log_.any_from(kLog));  // an empty result is no failure
}

TEST_F(SpeechNote, EmptyArgumentsAskNothing) {
  serve([](Connection&, const Message&) {});
  EXPECT_EQ(provider::translate_blocking("", "en", "de"), std::nullopt);
  EXPECT_EQ(provider::translate_blocking("Hello", "", "de"), std::nullopt);
  EXPECT_EQ(provider::translate_blocking("Hello", "en", ""), std::nullopt);
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(log_.any_from(kLog));
}

TEST_F(SpeechNote, TasksTranslateSideBySide) {
  // Both calls are answered first; then the results come in the opposite order, so each
  // translation sees the other's result before its own.
  std::mutex mutex;
  // Its size tells when both translations have been answered; the second one releases both
  // signals.
  std::vector<std::pair<Message, std::int32_t>> pending;
  serve([&](Connection& c, const Message& call) {
    if (call.member() == "MntGetOutLangs") {
      tessarin_test::dbus::reply(c, call, {Value::string_dict({{"de", Value("m-de")}})});
      return;
    }
    std::lock_guard lock(mutex);
    // The number follows from the text and not from the order of arrival, so it does not matter
    // which call reaches the service first.
    const std::int32_t task = *call.args().value().at(0).get_if<std::string>() == "one" ? 1 : 2;
    tessarin_test::dbus::reply(c, call, {Value(task)});
    pending.emplace_back(call, task);
    if (pending.size() == 2) {
      send(c, finished(2, "zwei"));
      send(c, finished(1, "eins"));
    }
  });

  // Both are spawned before either is joined. Run one after the other, the first would wait for a
  // signal that the handler sends only after the second request.
  rt::Arbiter caller("caller");
  auto one = rt::spawn(caller.executor(), provider::translate("one", "en", "de"));
  auto two = rt::spawn(caller.executor(), provider::translate("two", "en", "de"));
  EXPECT_EQ(rt::test_support::block_on(caller.executor(), one.join()), "eins");
  EXPECT_EQ(rt::test_support::block_on(caller.executor(), two.join()), "zwei");

  EXPECT_EQ(rt::test_support::block_on(caller.executor(), provider::available_targets("en")),
            (provider::TargetMap{{"de", "m-de"}}));
  // Three by now: two translations and one query for targets.
  const auto asked = calls().size();
  EXPECT_TRUE(
      rt::test_support::block_on(caller.executor(), provider::available_targets("")).empty());
  EXPECT_EQ(rt::test_support::block_on(caller.executor(), provider::translate("", "en", "de")),
            std::nullopt);
  EXPECT_EQ(calls().size(), asked);  // empty arguments ask nothing
  EXPECT_FALSE(log_.any_from(kLog));
}

TEST_F(SpeechNote, TranslationWithoutServiceFails) {
  EXPECT_EQ(provider::translate_blocking("Hello", "en", "de"), std::nullopt);
  EXPECT_TRUE(log_.any_from(kLog));
}

}  // namespace
