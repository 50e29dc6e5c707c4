/*
 * Checks what encryption_info_for_chat reports for an account without a live session, working from
 * database rows alone. The helpers write identities, devices and chat modes straight into the
 * tables, and info_for then runs the query to its end and returns the result. The first test
 * covers mode, state and trust counts of one-to-one chats, the second opt-outs and rooms, the
 * third a room's cached service information. All rows belong to one account and no test removes
 * its own, so each case uses a chat address of its own.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "tessarin_core/settings.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/actor/ops/encryption.hpp"

namespace tessarin_session::actor::ops::encryption {
namespace {
namespace encryption_info_test {

using tessarin_core::enums::OmemoTrustMode;
using tessarin_core::models::ChatId;
using tessarin_core::models::EncryptionInfo;
using test_support::exec;

// Every row and every query uses this one account, so a chat address used twice would mix the rows
// of two cases.
constexpr std::string_view kMe = "infome@x";
constexpr std::string_view kTwoNs = "urn:xmpp:omemo:2";
constexpr std::string_view kLegacyNs = "eu.siacs.conversations.axolotl";

// A stored identity of the contact's device with its trust word, listed active or not.
void device_row(std::string_view contact, std::string_view ns, int device, std::string_view trust,
                bool active) {
  // The identity and the device list are separate tables joined by account, namespace, contact and
  // device id, so both inserts take the same numbered arguments. The key is random filler: no
  // expectation looks at its bytes.
  exec(fmt::format(
      "INSERT INTO omemo_identities (account, namespace, contact_jid, device_id, identity_key,"
      " trust) VALUES ('{0}', '{1}', '{2}', {3}, randomblob(33), '{4}');"
      " INSERT INTO omemo_devices (account, namespace, contact_jid, device_id, active) VALUES"
      " ('{0}', '{1}', '{2}', {3}, {5})",
      kMe, ns, contact, device, trust, active ? 1 : 0));
}

// The mode is stored as given, so a test can also write a word that is no known mode.
void mode_row(std::string_view chat, std::string_view mode) {
  exec(fmt::format("INSERT INTO chat_encryption (account, chat_id, mode) VALUES ('{}', '{}', '{}')",
                   kMe, chat, mode));
}

// Drives the coroutine on the database loop and blocks until it ends, so rows inserted before the
// call are there for the query to find.
EncryptionInfo info_for(std::string_view chat) {
  return rt::test_support::block_on(
      test_support::database_loop().executor(),
      encryption_info_for_chat(ChatId::from_str(chat).value(), std::string(kMe), std::nullopt));
}

TEST(EncryptionInfoOffline, ModeStateAndTrustOfTheActiveDevices) {
  // The trust mode is a global setting, so it is set here and not inherited from a test that ran
  // earlier.
  tessarin_core::settings::set_omemo_trust_mode(OmemoTrustMode::Default);
  // A stored mode that is not recognised has to read as plaintext with state "disabled", not as an
  // error.
  mode_row("unknown@x", "weird");
  mode_row("review@x", "omemo2");
  device_row("review@x", kTwoNs, 1, "needs_review", true);
  mode_row("strict@x", "omemo2");
  device_row("strict@x", kTwoNs, 1, "needs_review", true);
  // strict@x has the same mode and device as review@x. Only this override differs, so it alone
  // accounts for the eligible recipient being true there and false here.
  exec(fmt::format(
      "INSERT INTO omemo_contact_trust_overrides (account, contact_jid, mode) VALUES ('{}',"
      " 'strict@x', 'strict')",
      kMe));
  // Device 2 is trusted but not active. The case expects rejected 1 and automatic 0, which shows
  // that inactive devices add to no count and make nobody eligible.
  mode_row("rejected@x", "omemo_legacy");
  device_row("rejected@x", kLegacyNs, 1, "rejected", true);
  device_row("rejected@x", kLegacyNs, 2, "automatically_trusted", false);
  // both@x has devices but no mode row. The mode stays plaintext while mode_pending is true, and
  // the automatic count of 2 takes one device from each namespace.
  device_row("both@x", kLegacyNs, 1, "automatically_trusted", true);
  device_row("both@x", kTwoNs, 2, "automatically_trusted", true);

  // One expected result per chat. The field mode stands for both the preference and the effective
  // mode, which agree in all these cases.
  struct InfoCase {
    std::string chat;
    std::string mode;
    std::string ns;
    std::string state;
    std::uint32_t pending;
    std::uint32_t rejected;
    std::uint32_t automatic;
    bool eligible;
    bool omemo2_devices;
    bool mode_pending;
    std::optional<OmemoTrustMode> override_mode;
  };
  const InfoCase cases[] = {
      {"unknown@x", "plaintext", "", "disabled", 0, 0, 0, false, false, false, std::nullopt},
      // No live session: an encrypted chat cannot work now, its trust is still shown.
      {"review@x", "omemo2", std::string(kTwoNs), "error", 1, 0, 0, true, true, false,
       std::nullopt},
      {"strict@x", "omemo2", std::string(kTwoNs), "error", 1, 0, 0, false, true, false,
       OmemoTrustMode::Strict},
      {"rejected@x", "omemo_legacy", std::string(kLegacyNs), "error", 0, 1, 0, false, false, false,
       std::nullopt},
      {"both@x", "plaintext", "", "disabled", 0, 0, 2, true, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    const EncryptionInfo info = info_for(c.chat);
    EXPECT_TRUE(info.success);
    EXPECT_EQ(info.preference, c.mode);
    EXPECT_EQ(info.mode, c.mode);
    EXPECT_EQ(info.namespace_, c.ns);
    EXPECT_EQ(info.state, c.state);
    EXPECT_EQ(info.pending_device_count, c.pending);
    // These are one-to-one chats, so at most one member can be affected, however many devices are
    // pending.
    EXPECT_EQ(info.affected_member_count, c.pending > 0 ? 1u : 0u);
    EXPECT_EQ(info.rejected_device_count, c.rejected);
    EXPECT_EQ(info.automatically_trusted_device_count, c.automatic);
    EXPECT_EQ(info.has_eligible_recipient, c.eligible);
    EXPECT_EQ(info.has_omemo2_devices, c.omemo2_devices);
    EXPECT_EQ(info.mode_pending, c.mode_pending);
    EXPECT_EQ(info.trust_override, c.override_mode);
  }
}

TEST(EncryptionInfoOffline, OptOutsAndRooms) {
  exec(fmt::format(
      "INSERT INTO omemo2_opt_out (account, contact_jid, reason, received_at, confirmed_at)"
      " VALUES ('{0}', 'optout@x', '', 1, NULL), ('{0}', 'confirmed@x', 'no', 1, 2);"
      " INSERT INTO chats (account, id, is_group) VALUES ('{0}', 'club@conf.x', 1),"
      " ('{0}', 'open@conf.x', 1);"
      " INSERT INTO muc_members (account, room_jid, member_jid) VALUES ('{0}', 'club@conf.x',"
      " 'gone@x');"
      " INSERT INTO disco_cache (entity, features_json) VALUES ('club@conf.x',"
      " '[\"muc_public\",\"muc_membersonly\"]'), ('open@conf.x', '[\"muc_public\"]')",
      kMe));
  // gone@x is linked to the club only through muc_members, so the rejected count of 1 below shows
  // that a room's devices are gathered from its stored members.
  device_row("gone@x", kTwoNs, 1, "rejected", true);
  // Only an opt-out still waiting for confirmation is reported. Once confirmed_at is set, the
  // reason is no longer returned.
  EXPECT_EQ(info_for("optout@x").omemo2_opt_out_reason, "");
  EXPECT_EQ(info_for("confirmed@x").omemo2_opt_out_reason, std::nullopt);
  // A room's private chat with an occupant never shows one.
  EXPECT_EQ(info_for("club@conf.x/optout").omemo2_opt_out_reason, std::nullopt);

  const EncryptionInfo club = info_for("club@conf.x");
  EXPECT_FALSE(club.muc_public);
  EXPECT_EQ(club.rejected_device_count, 1u);
  // A room keeps the global mode and always has someone to encrypt for.
  EXPECT_TRUE(club.has_eligible_recipient);
  EXPECT_EQ(club.trust_override, std::nullopt);
  EXPECT_TRUE(info_for("open@conf.x").muc_public);
}

TEST(EncryptionInfoOffline, ForwardedMentionsAsTheRoomsCachedInformationSays) {
  // The value goes in unescaped, so a case can pass whole child elements or leave the field
  // without any.
  const auto info_xml = [](std::string_view var, std::string_view value) {
    return fmt::format(
        "<query xmlns=\"http://jabber.org/protocol/disco#info\"><x xmlns=\"jabber:x:data\""
        " type=\"result\"><field var=\"{}\">{}</field></x></query>",
        var, value);
  };
  // An empty optional means the room does not say, which differs from false. Spaces around "true"
  // are ignored and "1" counts as true, but "True" is false because case matters. A field without
  // a value, an unrelated field and broken XML all give no answer.
  const struct {
    std::string room;
    std::string xml;
    std::optional<bool> forwards;
  } cases[] = {
      {"fwd1@conf.x", info_xml("muc#roominfo_forwardmentions", "<value> true </value>"), true},
      {"fwd2@conf.x", info_xml("muc#roomconfig_forwardmentions", "<value>1</value>"), true},
      {"fwd3@conf.x", info_xml("muc#roominfo_forwardmentions", "<value>True</value>"), false},
      {"fwd4@conf.x", info_xml("muc#roominfo_forwardmentions", ""), std::nullopt},
      {"fwd5@conf.x", info_xml("muc#roominfo_description", "<value>1</value>"), std::nullopt},
      {"fwd6@conf.x", "<not-xml", std::nullopt},
  };
  for (const auto& c : cases) {
    // The XML stands inside a single-quoted SQL string, so the documents above must contain no
    // single quote.
    exec(fmt::format(
        "INSERT INTO chats (account, id, is_group) VALUES ('{0}', '{1}', 1);"
        " INSERT INTO disco_cache (entity, features_json, info_xml) VALUES ('{1}', '[]', '{2}')",
        kMe, c.room, c.xml));
    EXPECT_EQ(info_for(c.room).room_forward_mentions, c.forwards) << c.room;
  }
  // With no cached row for the room the answer is unknown, not false.
  EXPECT_EQ(info_for("nowhere@conf.x").room_forward_mentions, std::nullopt);
}

}  // namespace encryption_info_test
}  // namespace
}  // namespace tessarin_session::actor::ops::encryption
