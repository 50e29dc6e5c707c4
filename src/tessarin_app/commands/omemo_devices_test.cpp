/*
 * Checks the device list of a chat end to end: rows are written straight into the test database, a
 * harness running as that account is sent the request, and the returned payload is compared with
 * one line of text per device. Rows must exist before the request that should see them. The tests
 * write under different accounts, which keeps their device rows apart, and the harness must be
 * given the same account as the rows. The cases cover a contact, the user's own chat, an own
 * device whose key cannot be read, and a group, including a query that fails.
 */
#include "tessarin_app/commands/omemo_devices.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/log_capture.hpp"
#include "tessarin_app/commands/conversation_test_support.hpp"
#include "tessarin_app/commands/omemo_test_support.hpp"
#include "tessarin_crypto/omemo/session.hpp"
#include "tessarin_data/db/app_state.hpp"

namespace {
namespace omemo_devices_test {

namespace messages = tessarin_app::commands::messages;
namespace models = tessarin_core::models;
using tessarin_app::commands::test_support::ConversationHarness;
using tessarin_app::commands::test_support::kLegacy;
using tessarin_app::commands::test_support::kOmemo2;
using tessarin_app::commands::test_support::OmemoRows;
using tessarin_session::actor::test_support::database;
using tessarin_session::actor::test_support::database_loop;
using tessarin_session::actor::test_support::exec;

models::ChatId chat(const std::string& jid) {
  return models::ChatId::from_str(jid).value();
}

// One row as "contact ns id trust/source activity seen label pending", with "fp" when a
// fingerprint is shown, "own" for the device the user holds, the label's availability ("?"
// when there is none) and "!" for a verified label.
std::string summary(const models::OmemoDeviceInfo& d) {
  // A namespace other than OMEMO 2 prints as L. Trust and source print as numbers, so "0/2" is
  // trust 0 from source 2, and a row with no label but the verified flag ends in "label=?!".
  std::string text =
      d.contact_jid.str() + (d.namespace_ == kOmemo2 ? " 2 " : " L ") + d.device_id +
      (d.fingerprint_available ? " fp " : " - ") + std::to_string(static_cast<int>(d.trust)) + "/" +
      std::to_string(static_cast<int>(d.trust_source)) + (d.active ? " active " : " inactive ") +
      std::to_string(d.first_seen) + "-" + std::to_string(d.last_seen) +
      (d.is_own_device ? " own" : "") + " label=" + d.label + (d.label_available ? "" : "?") +
      (d.label_verified ? "!" : "") + " p=" + std::to_string(d.pending_updates);
  return text;
}

// Keeps the payload's order, so comparing the result also checks how the rows are sorted.
std::vector<std::string> summaries(const models::OmemoDevicesPayload& payload) {
  std::vector<std::string> rows;
  for (const auto& d : payload.devices) rows.push_back(summary(d));
  return rows;
}

// One waiting sender as "jid/device xcount", followed by its flags; "rows@x/55 x1 own" is one
// claim from an own device that is not verified.
std::string pending_summary(const models::PendingTrustSync& p) {
  return p.sender_jid.str() + "/" + p.sender_device_id + " x" + std::to_string(p.count) +
         (p.sender_verified ? " verified" : "") + (p.sender_is_own ? " own" : "");
}

// A query that fails still arrives as a payload, with success false and a message, so the group
// test can read its failure through this helper too.
models::OmemoDevicesPayload devices(ConversationHarness& harness, const std::string& jid) {
  return harness.send(messages::RequestOmemoDevices{chat(jid)}).value();
}

TEST(OmemoDevices, AContactsRowsAreSortedAndItsShownSendersCountAsPendingUpdates) {
  const OmemoRows rows("rows@x");
  // Trust words of the store, read back as AutomaticallyTrusted 0 .. Rejected 3.
  rows.device(kOmemo2, "bob@x", 999, true, 10, 20, "Phone");
  // The device has both a list entry and an identity, so its row combines the activity and label
  // of one with the key and trust of the other.
  rows.identity(kOmemo2, "bob@x", 999, 1, "verified");
  // Without an identity there is no fingerprint and the trust reads 1. The name is given only as
  // the raw label, so it is shown without the verified mark.
  rows.device(kOmemo2, "bob@x", 1000, true, 11, 30, std::nullopt, "Unverified tablet");
  // An identity without a device entry is still listed, as inactive and with both times 0.
  rows.identity(kLegacy, "bob@x", 7, 2, "rejected");
  rows.device(kLegacy, "bob@x", 8, true, 5, 6);
  rows.identity(kLegacy, "bob@x", 8, 3, "automatically_trusted", "contact_claim");
  rows.device(kOmemo2, "carl@x", 1, true);  // another contact
  // Claims about bob: from a shown device, from an unverified and a verified device of the
  // user, and from a sender that is no JID.
  rows.pending_claim("bob@x", 999, "bob@x", 50);
  // A second key from the same sender, so device 999 must count 2 updates.
  rows.pending_claim("bob@x", 999, "bob@x", 51);
  rows.pending_claim("rows@x", 55, "bob@x", 52);
  rows.identity(kOmemo2, "rows@x", 66, 4, "verified");
  rows.pending_claim("rows@x", 66, "bob@x", 53);
  rows.pending_claim("not a jid@@", 1, "bob@x", 54);
  // The same sender as above but about carl, so it must not raise the count of rows@x/55 beyond 1.
  rows.pending_claim("rows@x", 55, "carl@x", 55);

  ConversationHarness harness("rows@x");
  const auto payload = devices(harness, "bob@x");
  EXPECT_TRUE(payload.success);
  EXPECT_EQ(payload.message, "");
  EXPECT_EQ(payload.chat_id, chat("bob@x"));
  // The order follows the trust value, 0 to 3, and neither insertion nor device id: 8, 1000, 999,
  // 7. The two claims sent by 999 show up as p=2 on its own row.
  EXPECT_EQ(summaries(payload), (std::vector<std::string>{
                                    "bob@x L 8 fp 0/2 active 5-6 label=? p=0",
                                    "bob@x 2 1000 - 1/0 active 11-30 label=Unverified tablet p=0",
                                    "bob@x 2 999 fp 2/0 active 10-20 label=Phone! p=2",
                                    "bob@x L 7 fp 3/0 inactive 0-0 label=? p=0",
                                }));
  EXPECT_EQ(payload.devices[2].fingerprint, rows.fingerprint(kOmemo2, 1));
  EXPECT_EQ(payload.devices[3].fingerprint, rows.fingerprint(kLegacy, 2));
  // Of the four senders one is left: 999 is counted on its row, 66 is verified, and the malformed
  // address is dropped.
  ASSERT_EQ(payload.pending_trust_sync.size(), 1u);
  EXPECT_EQ(pending_summary(payload.pending_trust_sync[0]), "rows@x/55 x1 own");

  const auto empty = devices(harness, "nobody@x");
  // Compares the whole payload, so the fields not named here must keep their defaults for a
  // contact without rows.
  EXPECT_EQ(empty, (models::OmemoDevicesPayload{.success = true, .chat_id = chat("nobody@x")}));
}

TEST(OmemoDevices, TheNoteToSelfChatShowsTheDeviceTheUserHoldsOncePerNamespace) {
  const OmemoRows rows("self@x");
  const auto generating = [](bool omemo2) {
    auto protocol = tessarin_crypto::omemo::session::SignalProtocol::create().value();
    return protocol.generate_identity(omemo2, 0).value();
  };
  std::map<std::string, std::string> own_fingerprints;
  for (const char* ns : {kOmemo2, kLegacy}) {
    // The std::string makes this compare the text; two plain char pointers would compare
    // addresses.
    const bool omemo2 = ns == std::string(kOmemo2);
    auto identity = generating(omemo2);
    // Fixed ids replace the generated one so that the expected rows can name them.
    identity.device_id = omemo2 ? 21 : 31;
    const auto store = rows.store(ns);
    ASSERT_TRUE(rt::test_support::block_on(
        database_loop().executor(),
        tessarin_crypto::omemo::session::persist_generated_identity(store, identity)));
    // Contacts see the key in its stored form; the user's own row must show what they see.
    auto protocol = tessarin_crypto::omemo::session::SignalProtocol::create().value();
    const auto stored = protocol.identity_public_encoded(false, identity.identity_key_pair.view());
    own_fingerprints[ns] = store.identity_fingerprint(stored.value());
  }
  // The legacy list names this device, the OMEMO 2 list does not; a sibling is listed.
  rows.device(kLegacy, "self@x", 31, false, 3, 4, "old");
  // This entry and its identity clash with the held device on purpose: inactive, seen 3-4, named
  // "old" and rejected. The expected row shows none of that, because the held device's row takes
  // its place.
  rows.identity(kLegacy, "self@x", 31, 9, "rejected");
  rows.device(kOmemo2, "self@x", 77, true, 1, 2);

  ConversationHarness harness("self@x");
  auto payload = devices(harness, "self@x");
  ASSERT_TRUE(payload.success) << payload.message;
  // The two held devices come first although their trust is 2 and the sibling's is 1, so being the
  // own device outweighs the order by trust.
  EXPECT_EQ(summaries(payload), (std::vector<std::string>{
                                    "self@x L 31 fp 2/0 active 0-0 own label=?! p=0",
                                    "self@x 2 21 fp 2/0 active 0-0 own label=Tessarin! p=0",
                                    "self@x 2 77 - 1/0 active 1-2 label=? p=0",
                                }));
  EXPECT_EQ(payload.devices[0].fingerprint, own_fingerprints[kLegacy]);
  EXPECT_EQ(payload.devices[1].fingerprint, own_fingerprints[kOmemo2]);

  // The harness is already running, so this also shows that the label is read anew for a later
  // request.
  ASSERT_TRUE(rt::test_support::block_on(
      database_loop().executor(),
      tessarin_data::db::app_state::set(database(), "omemo_device_label", "Work phone")));
  payload = devices(harness, "self@x");
  EXPECT_EQ(payload.devices[1].label, "Work phone");
  // The setting is not tied to an account here, and the next test expects the label Tessarin, so
  // the row must not stay behind.
  exec("DELETE FROM app_state WHERE key = 'omemo_device_label'");
}

TEST(OmemoDevices, TheOwnRowWithoutAKeyPairShowsNoFingerprintAndWarns) {
  const OmemoRows rows("nokey@x");
  rows.own_device_id(kOmemo2, 5);  // its key pair is no key
  // The capture starts before the request, since the warning is logged while the list is built.
  base::log::ScopedLogCapture logs;
  ConversationHarness harness("nokey@x");
  const auto payload = devices(harness, "nokey@x");
  ASSERT_TRUE(payload.success) << payload.message;
  // The unreadable key costs the row its fingerprint but not its place, and the query still
  // succeeds.
  EXPECT_EQ(summaries(payload),
            (std::vector<std::string>{"nokey@x 2 5 - 2/0 active 0-0 own label=Tessarin! p=0"}));
  EXPECT_TRUE(logs.contains("OMEMO urn:xmpp:omemo:2 own fingerprint unavailable: "));
}

TEST(OmemoDevices, AGroupListsItsMembersDevicesAndNoPendingList) {
  const OmemoRows rows("group@x");
  exec("INSERT INTO chats (account, id, is_group) VALUES ('group@x', 'room@conf.x', 1)");
  exec(
      "INSERT INTO muc_members (account, room_jid, member_jid) VALUES "
      "('group@x', 'room@conf.x', 'carol@x'), ('group@x', 'room@conf.x', 'bob@x'), "
      "('group@x', 'room@conf.x', 'bad jid@@')");
  rows.device(kOmemo2, "carol@x", 3, true);
  rows.device(kLegacy, "bob@x", 4, false);
  // The member with the malformed address has a device too, which must not appear in the list.
  rows.device(kOmemo2, "bad jid@@", 5, true);
  rows.pending_claim("group@x", 9, "room@conf.x", 1);
  // Sent by a device that is listed below, yet its row must show p=0: in a group, pending claims
  // are neither counted nor listed.
  rows.pending_claim("carol@x", 3, "carol@x", 2);

  ConversationHarness harness("group@x");
  const auto payload = devices(harness, "room@conf.x");
  ASSERT_TRUE(payload.success) << payload.message;
  // Both rows have trust 1, and the active one is expected first even though bob@x sorts before
  // carol@x.
  EXPECT_EQ(summaries(payload), (std::vector<std::string>{
                                    "carol@x 2 3 - 1/0 active 0-0 label=? p=0",
                                    "bob@x L 4 - 1/0 inactive 0-0 label=? p=0",
                                }));
  EXPECT_TRUE(payload.pending_trust_sync.empty());

  // A row that cannot be read in the last member's second namespace fails the whole query.
  rows.device(kOmemo2, "carol@x", 5000000000, true);
  // The id is above 4294967295, the largest 32-bit value. The devices read before it must not leak
  // into the answer, while the chat id must still be set so the failure can be matched to its
  // chat.
  const auto failed = devices(harness, "room@conf.x");
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.message, "stored OMEMO device_id out of range: 5000000000");
  EXPECT_TRUE(failed.devices.empty());
  EXPECT_EQ(failed.chat_id, chat("room@conf.x"));
}

}  // namespace omemo_devices_test
}  // namespace
