/*
 * Checks what the presence commands send to a scripted session, which failures end up in the log,
 * and how stored words turn into an own presence. The first test posts commands that give no
 * answer, so it waits for their effects. The second sends a request and compares the reply.
 */
#include "tessarin_app/commands/presence.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "tessarin_app/commands/session_commands_test_support.hpp"

namespace {
namespace presence_test {

namespace messages = tessarin_app::commands::messages;
using tessarin_app::commands::test_support::CommandHarness;
using tessarin_app::commands::test_support::ContactsHarness;
using tessarin_core::controller::SimpleResponse;
using tessarin_core::enums::Availability;
using tessarin_session::actor::test_support::exec;

// All four requests fail but two lines are expected. Attention fails without a text, and the own
// presence fails with one but has no log text of its own.
TEST(PresenceCommands, SessionFailuresWithATextAreLoggedForPresenceAttentionAndClientState) {
  ContactsHarness harness;
  auto& script = harness.script();
  script.answer("SendPresence", SimpleResponse::failure("no stream"));
  script.answer("SendAttention", SimpleResponse::failure(""));
  script.answer("SetSelfPresence", SimpleResponse::failure("db locked"));
  script.answer("SetClientState", SimpleResponse::failure("csi refused"));
  // The capture is shared by the whole process, so its size is noted to leave out lines logged
  // before this test.
  auto& log = base::log::LogCapture::instance();
  const std::size_t before = log.size();

  harness.post(messages::SendAttentionRequested{.chat = "bob@x"});
  harness.post(
      messages::SetSelfPresenceRequested{.availability = Availability::Dnd, .status = "away"});
  harness.post(messages::SendPresenceRequested{.available = false});
  harness.post(messages::SetClientActiveRequested{.active = true});
  // The commands are posted without waiting for an answer, so the received list is compared once
  // all four requests are in.
  ASSERT_TRUE(harness.received_at_least(4));
  EXPECT_EQ(script.received(),
            (std::vector<std::string>{"SendAttention bob@x", "SetSelfPresence away",
                                      "SendPresence false", "SetClientState true"}));
  // The two failures are logged by separate tasks, in either order.
  ASSERT_TRUE(rt::test_support::eventually([&] {
    return log.contains("embedded XMPP CSI update failed: active=true error=csi refused") &&
           log.contains("embedded XMPP presence update failed: available=false error=no stream");
  }));
  std::vector<std::string> lines;
  for (const std::string& line : log.lines_since(before)) {
    // Other code may log in the meantime, so lines are picked by their target and cut to start
    // there, which drops whatever prefix comes before it.
    if (line.find("tessarin_app::commands::handlers_session") != std::string::npos) {
      lines.push_back(line.substr(line.find("tessarin_app::commands::handlers_session")));
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.find("embedded XMPP presence update failed: available=false error=no stream") !=
           std::string::npos;
  }));
}

// An unknown word such as "busy" reads as Online, the same as an empty or missing one. The status
// does not depend on this: "lunch" is kept beside an empty availability.
TEST(PresenceCommands, TheStoredPresenceReadsAsOnlineUnlessAKnownWordIsStored) {
  CommandHarness harness;
  const struct {
    const char* stored;  // SQL for the two keys
    messages::SelfPresence expected;
  } cases[] = {
      {"", {Availability::Online, ""}},
      {"INSERT INTO app_state VALUES ('self_availability', '')", {Availability::Online, ""}},
      {"INSERT INTO app_state VALUES ('self_availability', 'dnd')", {Availability::Dnd, ""}},
      {"INSERT INTO app_state VALUES ('self_availability', 'busy')", {Availability::Online, ""}},
      {"INSERT INTO app_state VALUES ('self_availability', ''), ('self_status', 'lunch')",
       {Availability::Online, "lunch"}},
      {"INSERT INTO app_state VALUES ('self_availability', 'xa'), ('self_status', 'gone')",
       {Availability::Xa, "gone"}},
  };
  for (const auto& c : cases) {
    // Removes both keys first, so a case does not see the previous one's values and its INSERT
    // does not meet an existing key.
    exec("DELETE FROM app_state WHERE key IN ('self_availability', 'self_status')");
    if (*c.stored) exec(c.stored);
    EXPECT_EQ(harness.send(messages::RequestSelfPresence{}).value(), c.expected) << c.stored;
  }
}

}  // namespace presence_test
}  // namespace
