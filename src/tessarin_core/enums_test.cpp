/*
 * Checks that the enums convert to and from their numbers, variant names and protocol words
 * without loss, and what reading gives for a word that matches nothing. A typed suite walks the
 * table of each listed enum by number, which proves that the conversions agree with one another
 * but not which number or word a variant has. The plain tests after it pin chosen numbers, words
 * and fallbacks as literals. The last two cover feedback targets, which carry a value after their
 * kind, and the mapping from encryption namespaces to mode words.
 */
#include "tessarin_core/enums.hpp"

#include <gtest/gtest.h>

#include "tessarin_core/encryption.hpp"

namespace {

using namespace tessarin_core::enums;
using tessarin_core::encryption::EncryptionMode;

// Carries only the enum type; an enum gets the round-trip checks by being added to the list below.
template <class E>
class EveryEnum : public testing::Test {};

using AllEnums =
    testing::Types<SendStatus, MessageType, ReadReceipt, MessageEncryptionState, ChatEncryptionMode,
                   ClientFeedbackKind, ClientFeedbackSeverity, ClientFeedbackActionTarget::Kind,
                   NotificationSetting, ChatTranslationMode, PresenceStatus, Availability,
                   OmemoDeviceTrust, OmemoTrustSource, OmemoTrustMode, ChannelSubscription,
                   XmppUriAction, LocationAudience, PushStatus>;
// The list is passed through an alias because the commas of a bare template argument list would
// split the macro's arguments.
TYPED_TEST_SUITE(EveryEnum, AllEnums);

TYPED_TEST(EveryEnum, FormsRoundTrip) {
  using E = TypeParam;
  // Every number below the count must convert, so an enum's values have to run from 0 without
  // gaps.
  for (std::uint32_t value = 0; value < variant_count<E>(); ++value) {
    auto e = from_value<E>(value);
    // ASSERT rather than EXPECT, as the lines below dereference the optional.
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(to_value(*e), value);
    EXPECT_EQ(from_variant_name<E>(variant_name(*e)), e);
    // The table is indexed by the number itself; a variant without a protocol word has nothing to
    // parse back.
    if (Table<E>::variants[value].word) {
      EXPECT_EQ(parse_protocol<E>(as_protocol(*e)), e) << as_protocol(*e);
    }
  }
  // The count is the first number out of range: 15 for MessageType, whose last value is 14.
  EXPECT_FALSE(from_value<E>(static_cast<std::uint32_t>(variant_count<E>())).has_value());
  EXPECT_FALSE(from_variant_name<E>("").has_value());
}

// Literal numbers catch a variant inserted or moved ahead of these, which the round trip alone
// would accept.
TEST(Enums, ValuesFollowTheTables) {
  EXPECT_EQ(to_value(SendStatus::Processing), 4u);
  EXPECT_EQ(variant_name(SendStatus::Processing), "Processing");
  EXPECT_EQ(to_value(MessageType::LiveLocation), 14u);
  EXPECT_EQ(variant_count<MessageType>(), 15u);
  EXPECT_EQ(to_value(XmppUriAction::PubSub), 8u);
  EXPECT_EQ(to_value(PushStatus::DisableFailed), 9u);
  EXPECT_EQ(as_protocol(NotificationSetting::OnMention), "on-mention");
  EXPECT_EQ(as_protocol(ChatEncryptionMode::OmemoLegacy), "omemo_legacy");
  EXPECT_EQ(as_protocol(EncryptionMode::Omemo2), "omemo2");
}

TEST(Enums, ReadingIsExactWithPerEnumFallbacks) {
  // Reading neither folds case nor trims, so a capital or one stray space makes another word, and
  // both enums then fall back to Plaintext.
  for (const char* word : {"Omemo2", " omemo2", "omemo2 ", "", "plaintext"}) {
    EXPECT_EQ(from_protocol<ChatEncryptionMode>(word), ChatEncryptionMode::Plaintext) << word;
    EXPECT_EQ(from_protocol<EncryptionMode>(word), EncryptionMode::Plaintext) << word;
  }
  EXPECT_EQ(from_protocol<ChatEncryptionMode>("omemo2"), ChatEncryptionMode::Omemo2);
  EXPECT_EQ(from_protocol<EncryptionMode>("omemo_legacy"), EncryptionMode::OmemoLegacy);
  EXPECT_EQ(from_protocol<ClientFeedbackKind>("generic"), ClientFeedbackKind::Generic);
  EXPECT_EQ(from_protocol<ClientFeedbackKind>(""), ClientFeedbackKind::Generic);
  EXPECT_EQ(from_protocol<ClientFeedbackKind>("trust_sync"), ClientFeedbackKind::TrustSync);
  EXPECT_EQ(from_protocol<ClientFeedbackSeverity>("quiet"), ClientFeedbackSeverity::Quiet);
  EXPECT_EQ(from_protocol<ClientFeedbackSeverity>(""), ClientFeedbackSeverity::Quiet);
  EXPECT_EQ(from_protocol<ClientFeedbackSeverity>("Error"), ClientFeedbackSeverity::Quiet);

  // Two words may read as one value, so writing a value back need not give the word that was read.
  EXPECT_EQ(from_protocol<PresenceStatus>("available"), PresenceStatus::Online);
  EXPECT_EQ(from_protocol<PresenceStatus>("online"), PresenceStatus::Online);
  EXPECT_EQ(from_protocol<PresenceStatus>("unavailable"), PresenceStatus::Offline);
  EXPECT_EQ(from_protocol<PresenceStatus>("AWAY"), PresenceStatus::Unknown);
  EXPECT_EQ(from_protocol<Availability>("chat"), Availability::Online);
  EXPECT_EQ(from_protocol<Availability>("xa"), Availability::Xa);
  EXPECT_EQ(from_protocol<ChannelSubscription>("none"), ChannelSubscription::None);
  EXPECT_EQ(from_protocol<ChannelSubscription>("bogus"), ChannelSubscription::None);

  // An empty action and an unrecognised one stay apart: None for no text, Unknown for text that
  // matches no word in full.
  EXPECT_EQ(from_protocol<XmppUriAction>(""), XmppUriAction::None);
  EXPECT_EQ(from_protocol<XmppUriAction>("Join"), XmppUriAction::Unknown);
  EXPECT_EQ(from_protocol<XmppUriAction>("joins"), XmppUriAction::Unknown);
  EXPECT_EQ(from_protocol<XmppUriAction>("pubsub"), XmppUriAction::PubSub);

  // These enums have no fallback: an unmatched word gives nullopt, and the caller has to choose.
  EXPECT_EQ(from_protocol<NotificationSetting>("on_mention"), std::nullopt);
  EXPECT_EQ(from_protocol<NotificationSetting>("on-mention"), NotificationSetting::OnMention);
  EXPECT_EQ(from_protocol<ChatTranslationMode>("Inherit"), std::nullopt);
  EXPECT_EQ(from_protocol<OmemoDeviceTrust>("verified "), std::nullopt);
  EXPECT_EQ(from_protocol<OmemoTrustSource>("contact_claim"), OmemoTrustSource::ContactClaim);
  EXPECT_EQ(from_protocol<OmemoTrustMode>("STRICT"), std::nullopt);
}

TEST(Enums, FeedbackActionTargets) {
  using T = ClientFeedbackActionTarget;
  EXPECT_EQ(T::from_protocol("direct:"), std::nullopt);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(T::from_protocol("group:room@conf.example"), (T{T::Kind::Group, "room@conf.example"}));
  // The value is kept verbatim, leading space and slash included, and the longer prefix is not
  // mistaken for "direct".
  EXPECT_EQ(T::from_protocol("direct-devices: any text/"),
            (T{T::Kind::DirectContactDevices, " any text/"}));
  EXPECT_EQ(T::from_protocol("GROUP:room@conf.example"), std::nullopt);
  EXPECT_EQ(T::from_protocol("room@conf.example"), std::nullopt);
  for (auto kind : {T::Kind::DirectContact, T::Kind::Group, T::Kind::DirectContactDevices,
                    T::Kind::GroupDevices}) {
    T target{kind, "a@b"};
    EXPECT_EQ(T::from_protocol(target.as_protocol()), target) << target.as_protocol();
  }
  EXPECT_EQ((T{T::Kind::GroupDevices, "r@c"}.as_protocol()), "group-devices:r@c");
}

TEST(Encryption, ModeFromNamespace) {
  using tessarin_core::encryption::mode_from_namespace;
  // The result is a protocol word, not an enum value.
  EXPECT_EQ(mode_from_namespace("eu.siacs.conversations.axolotl"), "omemo_legacy");
  EXPECT_EQ(mode_from_namespace("urn:xmpp:omemo:2"), "omemo2");
  EXPECT_EQ(mode_from_namespace("urn:xmpp:omemo:1"), std::nullopt);
  EXPECT_EQ(mode_from_namespace(""), std::nullopt);
}

}  // namespace
