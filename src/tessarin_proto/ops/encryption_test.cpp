/*
 * Checks the choice of a chat's encryption mode and the wording and identity of the notices shown
 * to the user about it. The mode decision and the room check are plain functions of counts, flags
 * and feature names. The notice builders turn modes, left-out devices or sender facts into text,
 * an id and a target chat, or into nothing when there is nothing to report. Texts are compared
 * word for word, so a change of wording has to be made here too.
 */
#include "tessarin_proto/ops/encryption.hpp"

#include <gtest/gtest.h>

#include "tessarin_proto/env_test_support.hpp"
#include "tessarin_proto/ops/encryption_notices.hpp"

namespace {
namespace encryption_test {

namespace encryption = tessarin_proto::ops::encryption;
using encryption::AutodetectDecision;
using tessarin_core::enums::ChatEncryptionMode;
using tessarin_core::enums::ClientFeedbackActionTarget;
using tessarin_core::enums::ClientFeedbackKind;
using tessarin_crypto::omemo::manager::OmissionReason;
using tessarin_crypto::omemo::manager::OmittedDevice;
using M = ChatEncryptionMode;

TEST(EncryptionMode, AutodetectDecisionTable) {
  struct DecideCase {
    std::size_t legacy;
    std::size_t two;
    bool enabled;
    AutodetectDecision decision;
  };
  // With OMEMO 2 enabled the larger device count wins and a tie goes to OMEMO 2: 3 against 1 gives
  // legacy, 3 against 3 gives OMEMO 2. With it disabled, legacy is used as soon as one such device
  // exists, even at 1 against 2; without one the chat stays in plaintext. The reason is empty when
  // there is nothing to explain, as for 2 legacy devices and none of the disabled kind.
  const DecideCase cases[] = {
      {0, 0, true, {M::Plaintext, "No OMEMO devices were found for this contact."}},
      {0, 0, false, {M::Plaintext, "No OMEMO devices were found for this contact."}},
      {2, 0, true, {M::OmemoLegacy, "This contact has no Modern (OMEMO 2) devices."}},
      {3, 1, true, {M::OmemoLegacy, "This contact has more Compatible devices (3 vs 1)."}},
      {3, 3, true, {M::Omemo2, ""}},
      {0, 2, true, {M::Omemo2, ""}},
      {0,
       2,
       false,
       {M::Plaintext,
        "This contact only has Modern (OMEMO 2) devices. Enable OMEMO 2 in Settings to encrypt."}},
      {1, 2, false, {M::OmemoLegacy, "OMEMO 2 is disabled in Settings."}},
      {2, 0, false, {M::OmemoLegacy, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encryption::decide_autodetect_mode(c.legacy, c.two, c.enabled), c.decision)
        << c.legacy << " " << c.two << " " << c.enabled;
  }
}

TEST(EncryptionMode, PrivateRoomNeedsBothFeatures) {
  using F = std::vector<std::string>;
  // Other features in between do not matter, but names are matched exactly: the upper-case
  // spelling below does not count.
  EXPECT_TRUE(encryption::is_private_encrypted_muc(F{"muc_membersonly", "x", "muc_nonanonymous"}));
  EXPECT_FALSE(encryption::is_private_encrypted_muc(F{"muc_membersonly"}));
  EXPECT_FALSE(encryption::is_private_encrypted_muc(F{"muc_nonanonymous", "MUC_MEMBERSONLY"}));
}

TEST(EncryptionNotices, TextsInTheDefaultLanguage) {
  tessarin_proto::test_support::Isolated env;
  EXPECT_EQ(encryption::encryption_change_text(M::Omemo2),
            "Encryption is now set to Modern (OMEMO 2).");
  // When the chosen mode equals the preferred one, the contact is not named. When they differ, as
  // in the next check, the text gives the contact and both modes.
  EXPECT_EQ(encryption::negotiated_encryption_text(M::OmemoLegacy, M::OmemoLegacy, "b@x"),
            "Encryption was set automatically to Compatible (OMEMO Legacy).");
  EXPECT_EQ(encryption::negotiated_encryption_text(M::Plaintext, M::Omemo2, "b@x"),
            "Encryption for this chat was set to Unencrypted to work with b@x. Your preferred "
            "setting is Modern (OMEMO 2).");
  EXPECT_EQ(encryption::autodetect_feedback_text(M::Plaintext, "No devices."),
            "Encryption remains off. No devices.");
  // An empty reason must leave no trailing space after the sentence.
  EXPECT_EQ(encryption::autodetect_feedback_text(M::Omemo2, ""),
            "Encryption was set automatically to Modern (OMEMO 2).");
  // Only the first slash separates room and nick, since a nick may itself contain slashes.
  EXPECT_EQ(encryption::occupant_nick("room@muc/nick/x"), "nick/x");
  // An unusable-bundle error is recognised and replaced by a readable sentence; other errors, such
  // as "bad mac" below, pass through with their own text.
  EXPECT_EQ(encryption::decrypt_failure_reason(
                tessarin_crypto::omemo::manager::unusable_bundle_error("b@x", 7)),
            "their device has not published usable encryption keys");
  EXPECT_EQ(encryption::decrypt_failure_reason(base::fail("bad mac")), "bad mac");
}

TEST(EncryptionNotices, OmittedDevicesNotice) {
  tessarin_proto::test_support::Isolated env;
  const OmissionReason bundle{OmissionReason::Bundle{}};
  const OmissionReason review{OmissionReason::NeedsReview{}};
  struct OmitCase {
    bool group;
    std::vector<OmittedDevice> omitted;
    std::string id;
    std::string text;
  };
  // The explanation about unpublished keys appears only when every device has the bundle reason;
  // one device needing review is enough for the general wording. In the group case the members are
  // listed in sorted order, a@x before z@x, while the devices and the id keep the order given. A
  // single device switches the text to the singular.
  const OmitCase cases[] = {
      {false,
       {{"b@x", 7, review}, {"b@x", 9, bundle}},
       "omemo-omitted:b@x:b@x:7,b@x:9",
       "Could not encrypt to 2 of their devices (b@x/7, b@x/9); they will not show your "
       "messages."},
      {true,
       {{"z@x", 1, review}, {"a@x", 2, review}},
       "omemo-omitted:r@m:z@x:1,a@x:2",
       "Could not encrypt to devices for a@x, z@x (z@x/1, a@x/2); those members will not show "
       "your messages."},
      {false,
       {{"b@x", 7, bundle}, {"b@x", 9, bundle}},
       "omemo-omitted:b@x:b@x:7,b@x:9",
       "Could not encrypt to b@x/7, b@x/9: that device has not published usable encryption "
       "keys. It will not show your messages until its client publishes them again."},
      {false,
       {{"b@x", 7, review}},
       "omemo-omitted:b@x:b@x:7",
       "Could not encrypt to one of their devices (b@x/7); it will not show your messages."},
  };
  for (const auto& c : cases) {
    // The chat's address goes into both the id and the target, so a room notice leads to group:r@m
    // and not to one of its members.
    const std::string chat = c.group ? "r@m" : "b@x";
    auto notice = encryption::omitted_feedback(c.group, chat, c.omitted);
    ASSERT_TRUE(notice) << c.id;
    EXPECT_EQ(notice->id, c.id);
    EXPECT_EQ(notice->body, c.text);
    EXPECT_EQ(notice->kind, ClientFeedbackKind::EncryptionOmission);
    EXPECT_EQ(notice->action_target->as_protocol(), (c.group ? "group:" : "direct:") + chat);
  }
  // No devices left out means no notice, so callers must check the result before using it.
  EXPECT_FALSE(encryption::omitted_feedback(false, "b@x", {}));
}

TEST(EncryptionNotices, SenderTrustNotice) {
  tessarin_proto::test_support::Isolated env;
  using State = encryption::SenderTrustFacts::State;
  struct TrustCase {
    State state;
    std::optional<std::string> text;
  };
  // The new and the rejected device share one expected id, so the state is not part of it: only
  // the text tells the two notices apart.
  const TrustCase cases[] = {
      {State::NewDevice,
       "A message from b@x was encrypted by a new device (Phone). Review their devices."},
      {State::RejectedDevice,
       "A message from b@x was encrypted by a rejected device (Phone). Review their devices."},
      {State::Known, std::nullopt},
  };
  for (const auto& c : cases) {
    auto notice = encryption::omemo_sender_trust_feedback("b@x", {c.state, "Phone", "b@x", 42});
    // Presence is compared first, so a Known sender that wrongly got a notice fails here, and a
    // correct absence skips the field checks.
    ASSERT_EQ(notice.has_value(), c.text.has_value());
    if (!notice) continue;
    EXPECT_EQ(notice->body, *c.text);
    EXPECT_EQ(notice->id, "omemo-sender-trust:b@x:b@x:42:Phone");
    EXPECT_EQ(notice->action_target,
              (ClientFeedbackActionTarget{ClientFeedbackActionTarget::Kind::DirectContact, "b@x"}));
  }
  // The state alone would call for a notice, but an address that does not parse gives none, as
  // there is no contact to point to.
  EXPECT_FALSE(encryption::omemo_sender_trust_feedback("not a jid@", {State::NewDevice}));
}

}  // namespace encryption_test
}  // namespace
