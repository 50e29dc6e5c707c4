/*
 * Exercises the commands that change OMEMO trust, from the request through the harness to the
 * reply, the stored rows, the messages a scripted session receives and the events on the bus.
 * Identities are seeded through OmemoRows, where a fingerprint comes from a namespace and a small
 * tag, so a request matches a stored identity when both use the same tag. Each test works under
 * accounts of its own, which keeps its rows apart from those of the others. Announced events are
 * read after the bus has settled, so that none is missed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log_capture.hpp"
#include "tessarin_app/commands/conversation_test_support.hpp"
#include "tessarin_app/commands/omemo_test_support.hpp"

namespace {
namespace omemo_trust_test {

namespace messages = tessarin_app::commands::messages;
namespace events = tessarin_proto::events;
namespace models = tessarin_core::models;
using tessarin_app::commands::test_support::ConversationHarness;
using tessarin_app::commands::test_support::kLegacy;
using tessarin_app::commands::test_support::kOmemo2;
using tessarin_app::commands::test_support::OmemoRows;
using tessarin_core::enums::OmemoDeviceTrust;
using tessarin_core::enums::OmemoTrustMode;
using tessarin_session::actor::test_support::database_loop;
using tessarin_session::actor::test_support::exec;
using tessarin_session::actor::test_support::query_int;
using tessarin_session::actor::test_support::query_texts;

// The note expected while no device of the user's own is verified. Once one is, the expected note
// is empty.
constexpr const char* kSavedHere =
    "Saved on this device. It will not reach your other devices until you verify one of them "
    "from both sides.";

// Unwraps the parse result, so the text passed in has to be a valid chat id.
models::ChatId chat(const std::string& jid) {
  return models::ChatId::from_str(jid).value();
}

// One entry per event in the order they were recorded, duplicates kept, so a test can check how
// often a chat was announced as well as which. Call settle_bus first.
std::vector<std::string> trust_changes(const ConversationHarness& harness) {
  std::vector<std::string> chats;
  for (const auto& e : harness.events().of<events::OmemoTrustChanged>()) chats.push_back(e.chat_id);
  return chats;
}

// The page's request for a device of `rows` as it shows it, with the fingerprint of `tag`.
messages::SetOmemoDeviceTrustRequested device_trust(const OmemoRows& rows, const std::string& c,
                                                    OmemoDeviceTrust trust,
                                                    const std::string& contact, const char* ns,
                                                    std::string device, std::uint8_t tag) {
  // The fingerprint is worked out from `ns` and `tag` alone, whatever is stored for the device.
  // The tag therefore has to be the one the identity was seeded with, or the request is refused as
  // being for a changed identity.
  return messages::SetOmemoDeviceTrustRequested{.chat_id = chat(c),
                                                .trust = trust,
                                                .contact_jid = contact,
                                                .namespace_ = ns,
                                                .device_id = std::move(device),
                                                .fingerprint = rows.fingerprint(ns, tag)};
}

// Leaves `message` at its default, so comparing a whole reply with this also checks that a success
// brings no error text.
models::OmemoTrustUpdatePayload success(const std::string& c, std::string note = "") {
  return models::OmemoTrustUpdatePayload{
      .success = true, .chat_id = chat(c), .note = std::move(note)};
}

// Runs the cases in order against the same row: bob's override is stored as strict, replaced by
// default, cleared, and cleared once more. The room is seeded as a group, which is what makes its
// request fail.
TEST(OmemoTrustOverride, AContactsOverrideIsStoredReplacedAndClearedAndAGroupHasNone) {
  exec("INSERT INTO chats (account, id, is_group) VALUES ('ovr@x', 'room@conf.x', 1)");
  ConversationHarness harness("ovr@x");
  // Reads as an empty text when bob has no row, which is how the table below writes a cleared
  // override.
  const auto mode_of = [] {
    return query_texts(
        "SELECT mode FROM omemo_contact_trust_overrides WHERE account = 'ovr@x' AND "
        "contact_jid = 'bob@x'");
  };
  struct OverrideCase {
    const char* chat;
    std::optional<OmemoTrustMode> mode;
    const char* message;  // empty on success
    const char* stored;
  };
  // OmemoTrustMode::Default and no mode are different requests: the first leaves a row that says
  // "default", the second removes the row. Clearing what is already cleared succeeds too.
  const OverrideCase cases[] = {
      {"room@conf.x", OmemoTrustMode::Strict, "group chats do not have OMEMO trust overrides", ""},
      {"bob@x", OmemoTrustMode::Strict, "", "strict"},
      {"bob@x", OmemoTrustMode::Default, "", "default"},
      {"bob@x", std::nullopt, "", ""},
      {"bob@x", std::nullopt, "", ""},
  };
  std::vector<std::string> announced;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    const auto reply =
        harness.send(messages::SetOmemoTrustOverrideRequested{chat(c.chat), c.mode}).value();
    // An empty expected message marks a success. Only successes are added to `announced`, so the
    // refused group must not show up among the events.
    if (*c.message) {
      EXPECT_EQ(reply,
                (models::OmemoTrustUpdatePayload{.chat_id = chat(c.chat), .message = c.message}));
    } else {
      EXPECT_EQ(reply, success(c.chat));
      announced.push_back(c.chat);
    }
    EXPECT_EQ(mode_of(), c.stored);
  }
  // An empty mode text alone would not tell a deleted row from one with an empty mode. The count
  // does, and it also shows that the refused group left no row.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM omemo_contact_trust_overrides WHERE account = "
                      "'ovr@x'"),
            0);
  // Four events for bob are expected: the second clearing is announced although it changes
  // nothing.
  harness.settle_bus();
  EXPECT_EQ(trust_changes(harness), announced);
}

// Each case spoils one part of a request that would otherwise succeed. The state is checked once
// after all of them, and a valid request at the end shows that the seeded identity could have been
// changed all along.
TEST(OmemoDeviceTrust, BadInputIsRefusedWithNothingWrittenSentOrAnnounced) {
  const OmemoRows rows("bad@x");
  // The room's one member is carol, so a request for bob's device in this room is refused even
  // though bob's identity exists.
  exec("INSERT INTO chats (account, id, is_group) VALUES ('bad@x', 'room@conf.x', 1)");
  exec(
      "INSERT INTO muc_members (account, room_jid, member_jid) VALUES "
      "('bad@x', 'room@conf.x', 'carol@x')");
  rows.identity(kOmemo2, "bob@x", 42, 1);
  ConversationHarness harness("bad@x");
  // With a session in place, an empty list of received messages means that nothing was sent, not
  // that nobody was there to receive it.
  harness.with_stand_in();
  // Tag 1 is the tag of the stored identity, so the fingerprint is right unless a case alters it
  // afterwards.
  auto request = [&](const char* c, const char* contact, const char* ns, const char* device) {
    return device_trust(rows, c, OmemoDeviceTrust::Verified, contact, ns, device, 1);
  };
  auto changed_fingerprint = request("bob@x", "bob@x", kOmemo2, "42");
  // Swaps the last digit for one that surely differs: '0' becomes '1' and any other digit becomes
  // '0'. The length stays the same, so the value is refused for its content.
  changed_fingerprint.fingerprint.back() =
      changed_fingerprint.fingerprint.back() == '0' ? '1' : '0';
  auto other_case = request("bob@x", "bob@x", kOmemo2, "42");
  // Differs from an accepted namespace in letter case, which is enough for a refusal.
  other_case.namespace_ = "urn:xmpp:OMEMO:2";
  struct BadCase {
    messages::SetOmemoDeviceTrustRequested request;
    const char* message;
  };
  // One leading plus is allowed in a device id, so "++42" fails on the second plus and "+" fails
  // as empty. 4294967296 is 2 to the power of 32, one more than 32 bits can hold. The contact is
  // compared with its letter case, hence the refusal of BOB@x. An identity belongs to one
  // namespace, so device 42 is unknown under the legacy one.
  const BadCase cases[] = {
      {other_case, "invalid OMEMO namespace"},
      {request("bob@x", "bob@x", "", "42"), "invalid OMEMO namespace"},
      {request("bob@x", "bob@x", kOmemo2, "-42"), "invalid digit found in device id"},
      {request("bob@x", "bob@x", kOmemo2, "4 2"), "invalid digit found in device id"},
      {request("bob@x", "bob@x", kOmemo2, "++42"), "invalid digit found in device id"},
      {request("bob@x", "bob@x", kOmemo2, ""), "cannot parse device id from empty string"},
      {request("bob@x", "bob@x", kOmemo2, "+"), "cannot parse device id from empty string"},
      {request("bob@x", "bob@x", kOmemo2, "4294967296"), "device id too large to fit in 32 bits"},
      {request("bob@x", "carl@x", kOmemo2, "42"), "OMEMO device does not belong to this contact"},
      {request("bob@x", "BOB@x", kOmemo2, "42"), "OMEMO device does not belong to this contact"},
      {request("room@conf.x", "bob@x", kOmemo2, "42"),
       "OMEMO device does not belong to this group"},
      {request("bob@x", "bob@x", kOmemo2, "43"), "OMEMO identity no longer exists"},
      {request("bob@x", "bob@x", kLegacy, "42"), "OMEMO identity no longer exists"},
      {changed_fingerprint, "OMEMO identity changed; reload devices before updating trust"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(
        harness.send(c.request).value(),
        (models::OmemoTrustUpdatePayload{.chat_id = c.request.chat_id, .message = c.message}));
  }
  // This is the trust the identity was seeded with, so none of the refused requests changed it.
  EXPECT_EQ(rows.trust_of(kOmemo2, "bob@x", 42), "needs_review/manual");
  EXPECT_TRUE(harness.script().received().empty());
  harness.settle_bus();
  EXPECT_TRUE(trust_changes(harness).empty());

  // A leading plus is the number itself.
  EXPECT_EQ(harness.send(request("bob@x", "bob@x", kOmemo2, "+42")).value(),
            success("bob@x", kSavedHere));
  EXPECT_EQ(rows.trust_of(kOmemo2, "bob@x", 42), "verified/manual");
}

// The steps build on one another: each starts from the trust the previous one left, so moving or
// removing one changes what the later ones expect. Together they show which trust changes are sent
// on, to whom, and when the note about unverified own devices appears.
TEST(OmemoDeviceTrust, EachChangeSendsItsPlanOfTrustMessagesAndNotesUnverifiedSiblings) {
  const OmemoRows rows("plan@x");
  rows.own_device_id(kOmemo2, 10);
  // Devices 42, 43 and 44 get the tags 1, 2 and 3, so a tag in an expected message leads back to
  // its device by adding 41.
  for (int device : {42, 43, 44}) {
    rows.device(kOmemo2, "bob@x", device);
    rows.identity(kOmemo2, "bob@x", device, static_cast<std::uint8_t>(device - 41));
  }
  // Bob's device 42 vouched for 43 before it was trusted itself.
  rows.pending_claim("bob@x", 42, "bob@x", 2);
  ConversationHarness harness("plan@x");
  harness.with_stand_in();
  // One command with all that should follow from it. `before` seeds what the step needs, and `tag`
  // has to match the identity of `device`.
  struct PlanStep {
    const char* name;
    std::function<void()> before;
    const char* chat;
    OmemoDeviceTrust trust;
    const char* contact;
    const char* ns;
    int device;
    std::uint8_t tag;
    // Messages of this step alone, written as the recipient followed by the keys. "bob@x:2+1" is
    // bob's OMEMO 2 key with tag 1 as trusted, "2-2" is the key with tag 2 as distrusted, and L
    // stands for the legacy namespace.
    std::vector<std::string> sent;
    const char* note;
    std::vector<std::pair<int, const char*>> trusts;  // bob's OMEMO 2 devices afterwards
  };
  // In the first step the claim waiting on device 42 takes effect as soon as 42 is verified, so 43
  // becomes verified by claim while 44 stays in review. The second step adds a claim about tag 3,
  // and verifying 42 again carries it over to 44 without sending anything.
  const std::vector<PlanStep> steps = {
      {"a contact's device verified while no own device is",
       [] {},
       "bob@x",
       OmemoDeviceTrust::Verified,
       "bob@x",
       kOmemo2,
       42,
       1,
       {"SendTrustMessage plan@x bob@x:2+1"},
       kSavedHere,
       {{42, "verified/manual"}, {43, "verified/contact_claim"}, {44, "needs_review/manual"}}},
      {"verified again: nothing sent, waiting claims still replayed",
       [&] { rows.pending_claim("bob@x", 42, "bob@x", 3); },
       "bob@x",
       OmemoDeviceTrust::Verified,
       "bob@x",
       kOmemo2,
       42,
       1,
       {},
       kSavedHere,
       {{42, "verified/manual"}, {43, "verified/contact_claim"}, {44, "verified/contact_claim"}}},
      {"rejected: the distrust goes to the own devices only",
       [] {},
       "bob@x",
       OmemoDeviceTrust::Rejected,
       "bob@x",
       kOmemo2,
       43,
       2,
       {"SendTrustMessage plan@x bob@x:2-2"},
       kSavedHere,
       {{42, "verified/manual"}, {43, "rejected/manual"}, {44, "verified/contact_claim"}}},
      {"a review is not announced",
       [] {},
       "bob@x",
       OmemoDeviceTrust::NeedsReview,
       "bob@x",
       kOmemo2,
       43,
       2,
       {},
       kSavedHere,
       {{42, "verified/manual"}, {43, "needs_review/manual"}, {44, "verified/contact_claim"}}},
      {"nor an automatic trust",
       [] {},
       "bob@x",
       OmemoDeviceTrust::AutomaticallyTrusted,
       "bob@x",
       kOmemo2,
       44,
       3,
       {},
       kSavedHere,
       {{42, "verified/manual"},
        {43, "needs_review/manual"},
        {44, "automatically_trusted/manual"}}},
      {"with a verified sibling the contact learns the user's devices",
       [&] {
         // Device 77 is seeded as verified, which ends the note and adds a second message that
         // tells bob about key 7. The legacy device has its own identity, so the trust of bob's
         // OMEMO 2 devices stays as it was.
         rows.device(kOmemo2, "plan@x", 77);
         rows.identity(kOmemo2, "plan@x", 77, 7, "verified");
         rows.device(kLegacy, "bob@x", 8);
         rows.identity(kLegacy, "bob@x", 8, 8);
       },
       "bob@x",
       OmemoDeviceTrust::Verified,
       "bob@x",
       kLegacy,
       8,
       8,
       {"SendTrustMessage plan@x bob@x:L+8", "SendTrustMessage bob@x plan@x:2+7"},
       "",
       {{42, "verified/manual"},
        {43, "needs_review/manual"},
        {44, "automatically_trusted/manual"}}},
      {"an own OMEMO 2 device verified in the note-to-self chat",
       [&] {
         // Device 78 is seeded unverified, so the command itself verifies it. The first message
         // then lists the manually verified keys 1, 7, 9 and legacy 8. Device 43, in review, and
         // device 44, trusted automatically, are left out. The other two messages tell bob and the
         // own account about key 9 alone.
         rows.device(kOmemo2, "plan@x", 78);
         rows.identity(kOmemo2, "plan@x", 78, 9);
       },
       "plan@x",
       OmemoDeviceTrust::Verified,
       "plan@x",
       kOmemo2,
       78,
       9,
       {"SendTrustMessage plan@x bob@x:2+1 plan@x:2+7 plan@x:2+9 bob@x:L+8",
        "SendTrustMessage bob@x plan@x:2+9", "SendTrustMessage plan@x plan@x:2+9"},
       "",
       {{42, "verified/manual"},
        {43, "needs_review/manual"},
        {44, "automatically_trusted/manual"}}},
  };
  std::vector<std::string> announced;
  auto run = [&](const PlanStep& step) {
    SCOPED_TRACE(step.name);
    // The script keeps the messages of all steps, so the count before the command marks where
    // those of this step begin.
    const std::size_t seen = harness.script().received().size();
    const auto reply = harness
                           .send(device_trust(rows, step.chat, step.trust, step.contact, step.ns,
                                              std::to_string(step.device), step.tag))
                           .value();
    EXPECT_EQ(reply, success(step.chat, step.note));
    const auto received = harness.script().received();
    EXPECT_EQ(std::vector<std::string>(received.begin() + static_cast<std::ptrdiff_t>(seen),
                                       received.end()),
              step.sent);
    for (const auto& [device, trust] : step.trusts) {
      EXPECT_EQ(rows.trust_of(kOmemo2, "bob@x", device), trust) << device;
    }
    announced.push_back(step.chat);
  };
  for (const auto& step : steps) {
    // Called here and not inside `run`, so the repeat of the last step after the loop does not
    // seed its rows a second time.
    step.before();
    run(step);
  }
  // Doing it again sends the same messages again.
  run(steps.back());
  EXPECT_EQ(rows.trust_of(kOmemo2, "plan@x", 78), "verified/manual");
  harness.settle_bus();
  // The first two steps each bring an extra event for the replayed claim, which makes four for
  // bob. The entries of `announced` from the third on follow: four for bob, then two for the own
  // account, from the last step and its repeat. That is ten events in all.
  const auto changes = trust_changes(harness);
  // The replayed claims announce bob's chat as well, each before the command's own event.
  std::vector<std::string> expected = {"bob@x", "bob@x", "bob@x", "bob@x"};
  expected.insert(expected.end(), announced.begin() + 2, announced.end());
  EXPECT_EQ(changes, expected);
}

// Covers three ways for delivery to fail: no session, a session that refuses, and one that has
// stopped. In each the trust is still stored, the reply is a plain success and one event is
// published.
TEST(OmemoDeviceTrust, UndeliveredTrustMessagesNeverFailTheChange) {
  struct DeliveryCase {
    const char* account;
    bool session;
    bool stopped;
    std::optional<std::string> session_failure;
  };
  // An account for each case, so that the rows seeded for one do not count in the next.
  const DeliveryCase cases[] = {
      {"nosession@x", false, false, std::nullopt},
      {"refused@x", true, false, "no OMEMO 2 session"},
      {"stopped@x", true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    const OmemoRows rows(c.account);
    rows.device(kOmemo2, c.account, 77);
    // A verified own device makes the plan two messages long, one to the own account and one to
    // bob, and keeps the note out of the reply.
    rows.identity(kOmemo2, c.account, 77, 7, "verified");
    rows.device(kOmemo2, "bob@x", 42);
    rows.identity(kOmemo2, "bob@x", 42, 1);
    ConversationHarness harness(c.account);
    if (c.session) harness.with_stand_in();
    if (c.session_failure) {
      harness.script().answer(
          "SendTrustMessage",
          tessarin_core::controller::SimpleResponse::failure(*c.session_failure));
    }
    // Stopped after it was attached, so the command still finds a session to send to but its
    // mailbox is closed.
    if (c.stopped) harness.stop_stand_in();
    // Starts after the setup and lasts for one case, so a warning found here comes from this
    // command.
    base::log::ScopedLogCapture logs;
    EXPECT_EQ(harness
                  .send(device_trust(rows, "bob@x", OmemoDeviceTrust::Verified, "bob@x", kOmemo2,
                                     "42", 1))
                  .value(),
              success("bob@x"));
    EXPECT_EQ(rows.trust_of(kOmemo2, "bob@x", 42), "verified/manual");
    const std::vector<std::string> both = {
        std::string("SendTrustMessage ") + c.account + " bob@x:2+1",
        std::string("SendTrustMessage bob@x ") + c.account + ":2+7"};
    // Both messages arrive in the refused case, so a failure of the first does not keep the second
    // from being sent. The other two cases have nobody to receive them.
    EXPECT_EQ(harness.script().received(), c.session_failure ? both : std::vector<std::string>{});
    // A closed mailbox is logged once for each recipient. Without a session this warning is
    // absent, and a refusal does not count as a closed mailbox either.
    for (const char* recipient : {c.account, "bob@x"}) {
      EXPECT_EQ(logs.contains(base::log::Level::Warn, "tessarin_app::commands::handlers_chat",
                              std::string("trust message to ") + recipient +
                                  " failed: " + std::string(rt::kMailboxClosed)),
                c.stopped);
    }
    harness.settle_bus();
    EXPECT_EQ(trust_changes(harness), std::vector<std::string>{"bob@x"});
  }
}

// Checks that verifying by hand changes how later devices of the same contact are treated, without
// touching the device already verified.
TEST(OmemoDeviceTrust, AVerifiedDeviceStaysVerifiedWhenStrictDiscoveryMeetsANewOne) {
  const OmemoRows rows("strict@x");
  rows.device(kOmemo2, "bob@x", 42);
  rows.identity(kOmemo2, "bob@x", 42, 1);
  const auto store = rows.store(kOmemo2);
  // Passes Default each time, so a Strict result comes from what is stored about bob and not from
  // the argument.
  auto discover = [&] {
    return rt::test_support::block_on(database_loop().executor(),
                                      store.discovery_trust(OmemoTrustMode::Default, "bob@x"))
        .value();
  };
  // The starting point: with an identity that is still in review, the mode passed in comes back
  // unchanged.
  EXPECT_EQ(discover(), OmemoTrustMode::Default);
  ConversationHarness harness("strict@x");
  EXPECT_TRUE(
      harness
          .send(device_trust(rows, "bob@x", OmemoDeviceTrust::Verified, "bob@x", kOmemo2, "42", 1))
          .value()
          .success);
  // Bob's new device is discovered: verifying by hand made him strict.
  rows.device(kOmemo2, "bob@x", 43);
  rows.identity(kOmemo2, "bob@x", 43, 2);
  EXPECT_EQ(discover(), OmemoTrustMode::Strict);
  // Read after the new device was stored and discovery ran again, so neither has lowered the
  // earlier verification.
  EXPECT_EQ(rows.trust_of(kOmemo2, "bob@x", 42), "verified/manual");
}

}  // namespace omemo_trust_test
}  // namespace
