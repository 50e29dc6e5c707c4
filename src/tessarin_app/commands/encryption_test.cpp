#include "tessarin_app/commands/encryption.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log_capture.hpp"
#include "tessarin_app/commands/conversation_test_support.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_session/actor/database_test_support.hpp"

namespace {
namespace encryption_test {

namespace messages = tessarin_app::commands::messages;
namespace events = tessarin_proto::events;
namespace models = tessarin_core::models;
using tessarin_app::commands::test_support::ConversationHarness;
using tessarin_session::actor::test_support::exec;

// Unwraps the parsed id, so it takes only addresses that parse.
models::ChatId chat(const std::string& jid) {
  return models::ChatId::from_str(jid).value();
}

// ---- Encryption modes ----

TEST(EncryptionModes, FailuresAreRecordsAndOnlyASuccessfulChangeIsAnnounced) {
  struct ModeCase {
    const char* name;
    bool session;
    bool stopped;
    bool success;
  };
  const ModeCase cases[] = {
      {"no session", false, false, false},
      {"session fails", true, false, false},
      {"session succeeds", true, false, true},
      {"session gone", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationHarness harness("modes@x");
    // Mode and state are filled in for the failing case too, so the comparison shows that a failed
    // record passes through whole and is not rebuilt.
    models::EncryptionInfo answer{.chat_id = chat("bob@x"), .mode = "omemo2", .state = "active"};
    answer.success = c.success;
    harness.answers().encryption = answer;
    if (c.session) harness.with_stand_in();
    if (c.stopped) harness.stop_stand_in();
    const auto status = harness.send(messages::RequestChatEncryptionInfo{chat("bob@x")}).value();
    const auto set =
        harness.send(messages::SetChatEncryptionModeRequested{chat("bob@x"), "odd"}).value();
    const auto detected =
        harness.send(messages::AutoDetectEncryptionRequested{chat("bob@x")}).value();
    // Waits for the bus to deliver, otherwise the count of announcements could be taken too early.
    harness.settle_bus();
    const auto announced = harness.events().of<events::ChatEncryptionModeChanged>();
    if (c.session && !c.stopped) {
      EXPECT_EQ(status, answer);
      EXPECT_EQ(set, answer);
      EXPECT_EQ(detected, answer);
      // Two events for three requests: setting the mode and detecting it each announce, while
      // asking for the status does not.
      ASSERT_EQ(announced.size(), c.success ? 2u : 0u);
      if (c.success) {
        EXPECT_EQ(announced[0].info, answer);
      }
      ASSERT_TRUE(harness.script().wait_for("SetChatEncryptionMode bob@x odd"));
      continue;
    }
    // Without a link the command itself gives the text; with a stopped session the failed delivery
    // gives the closed-mailbox text.
    const std::string message =
        c.session ? std::string(rt::kMailboxClosed) : std::string("XMPP actor unavailable");
    // The expected status record names no state, whereas a failed change below is marked "error".
    EXPECT_EQ(status, (models::EncryptionInfo{.chat_id = chat("bob@x"), .message = message}));
    EXPECT_EQ(set, (models::EncryptionInfo{
                       .chat_id = chat("bob@x"), .state = "error", .message = message}));
    // Both kinds of change share one failure path, so their records are equal.
    EXPECT_EQ(detected, set);
    EXPECT_TRUE(announced.empty());
  }
}

TEST(EncryptionModes, AutoDetectionSendsTheOmemo2SettingReadWhenItRuns) {
  // One harness serves both requests while the setting changes between them, so a value read once
  // at start-up would fail the second expectation.
  ConversationHarness harness("detect@x");
  harness.with_stand_in();
  tessarin_core::settings::set_use_omemo2(false);
  (void)harness.send(messages::AutoDetectEncryptionRequested{chat("bob@x")});
  tessarin_core::settings::set_use_omemo2(true);
  (void)harness.send(messages::AutoDetectEncryptionRequested{chat("carl@x")});
  // Switched off again, so that the test does not leave OMEMO 2 enabled behind it.
  tessarin_core::settings::set_use_omemo2(false);
  // The list is in order of sending: bob's request went out under the setting false, carl's under
  // true.
  EXPECT_EQ(harness.script().received(),
            (std::vector<std::string>{"AutoDetectChatEncryption bob@x legacy",
                                      "AutoDetectChatEncryption carl@x omemo2"}));
}

// ---- Session maintenance ----

TEST(OmemoMaintenance, ChecksComeInOrderAndOnlyASuccessIsAnnounced) {
  const std::string account = "omemo@x";
  // One group and one contact. The account's own chat has no row, and the cases on "omemo@x" pass
  // without it.
  exec(
      "INSERT INTO chats (account, id, is_group) VALUES ('omemo@x', 'room@conf.x', 1), "
      "('omemo@x', 'bob@x', 0)");
  // Carol is the room's single member, which makes bob a stranger there although he is a contact.
  exec(
      "INSERT INTO muc_members (account, room_jid, member_jid) VALUES "
      "('omemo@x', 'room@conf.x', 'carol@x')");
  const std::string kOmemo2 = "urn:xmpp:omemo:2";
  const std::string kLegacy = "eu.siacs.conversations.axolotl";
  struct MaintenanceCase {
    const char* name;
    bool session;
    // Builds and sends the request when the case runs, since each case has its own harness.
    std::function<models::OmemoTrustUpdatePayload(ConversationHarness&)> run;
    const char* message;  // empty on success
    const char* note;
    const char* sent;  // what the session got, or ""
  };
  // The lambdas keep bare pointers, which stay valid because the cases pass string literals.
  auto refresh = [](const char* c) {
    return [c](ConversationHarness& h) {
      return h.send(messages::RefreshOmemoDevicesRequested{chat(c)}).value();
    };
  };
  auto reset = [](const char* j) {
    return [j](ConversationHarness& h) {
      return h.send(messages::ResetOmemo2SessionsRequested{xmpp::BareJid::parse(j).value()})
          .value();
    };
  };
  // The namespace is kept by value, as a std::string, so the closure owns its text.
  auto retry = [](const char* c, const char* k, std::string ns) {
    return [c, k, ns](ConversationHarness& h) {
      return h.send(messages::RetryOmemoFingerprintRequested{chat(c), k, ns}).value();
    };
  };
  // The offline cases fix the order of the checks. An offline group refresh still gets the group
  // refusal, so that check precedes the session check. An offline retry for carol in bob's chat
  // gets "XMPP actor unavailable", so there the session check precedes the check of the contact. A
  // namespace in the wrong case is refused before either.
  const MaintenanceCase cases[] = {
      {"refresh own devices", true, refresh("omemo@x"), "", "", "RefreshOmemoDevices omemo@x"},
      {"refresh a contact", true, refresh("bob@x"), "", "", "RefreshOmemoDevices bob@x"},
      {"refresh a group", true, refresh("room@conf.x"),
       "OMEMO device refresh is not available for groups", "", ""},
      {"refresh a group offline", false, refresh("room@conf.x"),
       "OMEMO device refresh is not available for groups", "", ""},
      {"refresh offline", false, refresh("bob@x"), "XMPP actor unavailable", "", ""},
      {"reset a contact", true, reset("bob@x"), "", "OMEMO 2 sessions reset",
       "ResetOmemo2Sessions bob@x"},
      {"reset own sessions", true, reset("omemo@x"), "", "OMEMO 2 sessions reset",
       "ResetOmemo2Sessions omemo@x"},
      {"reset a group", true, reset("room@conf.x"),
       "OMEMO 2 session reset is only available for contact chats", "", ""},
      {"retry with a namespace in other case offline", false,
       retry("bob@x", "bob@x", "URN:XMPP:OMEMO:2"), "invalid OMEMO namespace", "", ""},
      {"retry offline", false, retry("bob@x", "carol@x", kOmemo2), "XMPP actor unavailable", "",
       ""},
      {"retry the contact", true, retry("bob@x", "bob@x", kLegacy), "", "",
       "RetryOmemoFingerprint bob@x legacy"},
      {"retry someone else", true, retry("bob@x", "carol@x", kOmemo2),
       "OMEMO device does not belong to this contact", "", ""},
      {"retry own devices", true, retry("omemo@x", "omemo@x", kOmemo2), "", "",
       "RetryOmemoFingerprint omemo@x omemo2"},
      {"retry a member", true, retry("room@conf.x", "carol@x", kOmemo2), "", "",
       "RetryOmemoFingerprint carol@x omemo2"},
      {"retry a stranger in a group", true, retry("room@conf.x", "bob@x", kOmemo2),
       "OMEMO device does not belong to this group", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case keeps events and received requests from carrying over; the
    // database rows are shared.
    ConversationHarness harness(account);
    if (c.session) harness.with_stand_in();
    const auto payload = c.run(harness);
    // Success is not listed separately: a case without an expected message is one that must
    // succeed.
    const bool ok = std::string(c.message).empty();
    EXPECT_EQ(payload.success, ok);
    EXPECT_EQ(payload.message, c.message);
    EXPECT_EQ(payload.note, c.note);
    harness.settle_bus();
    const auto changed = harness.events().of<events::OmemoTrustChanged>();
    // One announcement for a success and none for a refusal, whichever check refused.
    ASSERT_EQ(changed.size(), ok ? 1u : 0u);
    if (ok) {
      EXPECT_EQ(changed[0].chat_id, payload.chat_id.str());
    }
    // For a refused request the expected list is empty, which proves that the check ran before
    // anything was sent.
    EXPECT_EQ(harness.script().received(), std::string(c.sent).empty()
                                               ? std::vector<std::string>{}
                                               : std::vector<std::string>{c.sent});
  }
}

TEST(OmemoMaintenance, AFailedResetIsLoggedAndAnswersTheSessionsText) {
  ConversationHarness harness("reset@x");
  harness.answers().omemo = base::fail("No OMEMO 2 devices found for bob@x");
  harness.with_stand_in();
  // Capturing starts before the request, so the error line written while it is handled is caught.
  base::log::ScopedLogCapture logs;
  const auto payload =
      harness.send(messages::ResetOmemo2SessionsRequested{xmpp::BareJid::parse("bob@x").value()})
          .value();
  // The session's text arrives without a prefix; only the log line adds the address and the word
  // "failed".
  EXPECT_EQ(payload,
            (models::OmemoTrustUpdatePayload{.success = false,
                                             .chat_id = chat("bob@x"),
                                             .message = "No OMEMO 2 devices found for bob@x"}));
  EXPECT_TRUE(logs.contains(base::log::Level::Error, "tessarin_app::commands::handlers_chat",
                            "OMEMO 2 session reset for bob@x failed: No OMEMO 2 devices found for "
                            "bob@x"));
}

}  // namespace encryption_test
}  // namespace
